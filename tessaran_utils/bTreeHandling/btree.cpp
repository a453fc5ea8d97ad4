/*
 * Holds the keys in memory as a binary search tree over node IDs and serves reads, appends,
 * clears, listings and reports from it. A lookup walks with find; when a shared store is in use
 * and the node is not held, FetchContainer loads it and link adds it, the same way in that a newly
 * created node takes. link publishes with a compare-and-swap, so walks run beside it without a
 * lock, and nodes are freed only in the destructor. Once the node is found, appends and clears are
 * left to the node itself. EnableNameIndex and LinkSortedBelowRoot belong before the tree is
 * shared.
 */
#include "tessaran_utils/bTreeHandling/btree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/json/writer.hpp"
#include "platform/logging/logging.hpp"
#include "tessaran_utils/bTreeHandling/recentMisses.hpp"

namespace bTreeHandling {
namespace {

constexpr const char* kNotFound = "Can not find a ressource with key name -> {}";
constexpr const char* kNotMember =
    "Tried to find a node, but it seems it is not a member -> (Node: {}) - (Origianl Key Name: "
    "{})";
constexpr const char* kFound = "Node found and returned -> (Node: {}) - (Origianl Key Name: {})";
constexpr const char* kNewRoot = "Create new ROOT node with (ID: {}) for (Key name: {})";
constexpr const char* kNewNode = "Create new node with (ID: {}) for (Key name: {})";
constexpr const char* kEmptyTree = "The Tree is empty :(";
constexpr const char* kForeignNode = "InsertContainer takes only nodes of the key store";

// One row of the tree report; integer members of value 0 are left out.
struct nodeMatrix {
    std::int64_t NodeID;
    bool IsRootNode;
    std::int64_t BranchLeftID;
    std::int64_t BranchRightID;
};

// `name` arrives with its quotes and colon already in place. The last character of `out` decides
// on the comma, so `out` must not be empty and the row must already be open.
void appendInteger(std::string& out, std::string_view name, std::int64_t value) {
    if (value == 0) {
        return;
    }
    if (out.back() != '{') {
        out += ',';
    }
    out += name;
    const fmt::format_int number(value);
    out.append(number.data(), number.size());
}

// Expects `out` to hold at least the opening bracket. A root with ID 5 whose only child is 9 on
// the right gives {"node_id":5,"is_root_node":true,"branch_right_id":9}.
void appendRow(std::string& out, const nodeMatrix& row) {
    if (out.back() != '[') {
        out += ',';
    }
    out += '{';
    appendInteger(out, "\"node_id\":", row.NodeID);
    // A node ID of 0 writes nothing, so the brace can still be the last character and a comma here
    // would break the JSON.
    if (out.back() != '{') {
        out += ',';
    }
    out += row.IsRootNode ? "\"is_root_node\":true" : "\"is_root_node\":false";
    appendInteger(out, "\"branch_left_id\":", row.BranchLeftID);
    appendInteger(out, "\"branch_right_id\":", row.BranchRightID);
    out += '}';
}

std::string emptyTreeReport() {
    platform::json::Writer writer;
    writer.BeginObject();
    writer.Key("message");
    writer.String(kEmptyTree);
    writer.EndObject();
    return writer.Release();
}

// A null link becomes 0, which appendInteger leaves out, so a missing child has no member in its
// row.
std::int64_t idOf(const nodeContainer* node) {
    return node == nullptr ? 0 : node->GetID();
}

}  // namespace

// The constexpr constructor lets this object be initialised before dynamic initialisers run, so
// start-up code in other units can already use the tree.
btree binTree;

IBtreeController& NewBtree() {
    return binTree;
}

// nodes() collects every pointer before the first delete, so no link is read from a freed node. No
// other thread may still be walking the tree.
btree::~btree() {
    for (nodeContainer* node : nodes()) {
        delete node;
    }
}

// Callers stop at an equal ID first; here an equal ID would go right. With a node of ID 50, ID 30
// yields the left link and 70 the right one. The acquire loads pair with the releasing writes that
// set the links, so a child seen here is fully built.
nodeContainer* btree::childToward(nodeContainer& node, std::int64_t nodeID,
                                  std::atomic<nodeContainer*>*& branch) {
    nodeContainer* left = node.branchLeft_.load(std::memory_order_acquire);
    nodeContainer* right = node.branchRight_.load(std::memory_order_acquire);
    const bool goLeft = nodeID < node.nodeID_;
    branch = goLeft ? &node.branchLeft_ : &node.branchRight_;
    return goLeft ? left : right;
}

// Looks in memory only. It returns null when the tree is empty or the walk runs off a missing
// link, and its cost grows with the depth, as nothing rebalances the tree.
nodeContainer* btree::find(std::int64_t nodeID) const {
    nodeContainer* node = root_.load(std::memory_order_acquire);
    std::atomic<nodeContainer*>* branch = nullptr;
    while (node != nullptr && node->nodeID_ != nodeID) {
        node = childToward(*node, nodeID, branch);
    }
    return node;
}

// Ownership moves to the tree only if the node is linked; otherwise `fresh` keeps it and the
// caller's pointer frees the duplicate. Linking 60 into a tree of 50 with right child 70 goes
// right at 50, left at 70, and finds the empty slot in the left link of 70.
btree::linkResult btree::link(std::unique_ptr<nodeContainer>& fresh) {
    const std::int64_t nodeID = fresh->nodeID_;
    std::atomic<nodeContainer*>* slot = &root_;
    nodeContainer* node = root_.load(std::memory_order_acquire);
    for (;;) {
        if (node == nullptr) {
            // When another thread fills the slot first, the failed exchange writes that thread's
            // node into `node`. The loop then goes on from there instead of the root, which is
            // enough because a link never changes once it is set.
            if (slot->compare_exchange_strong(node, fresh.get(), std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
                // Nodes linked before the flag is set are not added here; EnableNameIndex picks
                // those up from the tree itself.
                if (namesKept_.load(std::memory_order_acquire)) {
                    names_.Add(*fresh);
                }
                return {fresh.release(), true, slot == &root_};
            }
            continue;
        }
        if (node->nodeID_ == nodeID) {
            return {node, false, false};
        }
        node = childToward(*node, nodeID, slot);
    }
}

// The result is the node link reports, not the fetched one: if another thread linked the same ID
// meanwhile, its node is returned and the fetched copy is freed.
nodeContainer* btree::findOrFetch(std::int64_t nodeID) const {
    if (nodeContainer* node = find(nodeID)) {
        return node;
    }
    if (!serdeHandling::DatabaseStore()) {
        return nullptr;
    }
    // A store that cannot be read leaves the key unknown here; FetchContainer logs why.
    std::unique_ptr<nodeContainer> stored = FetchContainer(nodeID).first;
    if (!stored) {
        return nullptr;
    }
    // The tree only grows and is never a const object; linking a node is safe for readers.
    return const_cast<btree*>(this)->link(stored).node;
}

// The check with Knows spares a trip to the store for a change already shown. A node not held here
// goes on to FollowNode, which fetches it.
platform::Error btree::Follow(const serdeHandling::storedChange& change) {
    if (const nodeContainer* node = find(change.nodeID);
        node != nullptr && node->Knows(change.revNbr)) {
        return std::nullopt;
    }
    return FollowNode(change.nodeID);
}

platform::Error btree::FollowNode(std::int64_t nodeID) {
    if (nodeContainer* node = find(nodeID)) {
        return node->Refresh();
    }
    auto [stored, error] = FetchContainer(nodeID);
    if (stored) {
        link(stored);
    }
    return error;
}

// Nodes held here are refreshed first, then unknown IDs are fetched. With 1 and 2 held and 2 and 3
// stored, 1 and 2 are refreshed and only 3 is fetched. Taking the node list before linking keeps
// fetched nodes from being refreshed again at once.
platform::Error btree::FollowAll(const std::vector<std::int64_t>& storedIDs) {
    platform::Error first;
    const auto keep = [&first](platform::Error error) {
        if (error && !first) {
            first = std::move(error);
        }
    };
    for (nodeContainer* node : nodes()) {
        keep(node->Refresh());
    }
    for (const std::int64_t nodeID : storedIDs) {
        if (find(nodeID) != nullptr) {
            continue;
        }
        auto [stored, error] = FetchContainer(nodeID);
        if (stored) {
            link(stored);
        }
        keep(std::move(error));
    }
    return first;
}

// Uses its own stack because IDs inserted in ascending order form a chain as long as the tree,
// which recursion might not survive. A node linked behind the walk while it runs can be missing
// from the result.
std::vector<nodeContainer*> btree::nodes() const {
    std::vector<nodeContainer*> found;
    std::vector<nodeContainer*> pending;
    if (nodeContainer* root = root_.load(std::memory_order_acquire)) {
        pending.push_back(root);
    }
    while (!pending.empty()) {
        nodeContainer* node = pending.back();
        pending.pop_back();
        found.push_back(node);
        for (nodeContainer* child : {node->branchLeft_.load(std::memory_order_acquire),
                                     node->branchRight_.load(std::memory_order_acquire)}) {
            if (child != nullptr) {
                pending.push_back(child);
            }
        }
    }
    return found;
}

// An unreachable store is reported with the not-found text, so callers that must tell the two
// apart need FindForWrite. That method logs a missing node but not an unavailable store, hence the
// log line here.
platform::Error btree::Member(const keyNameHandling::IHandelWithIds& nodeCtx) const {
    readLookup found = FindForWrite(nodeCtx);
    if (found.Unavailable) {
        platform::logging::Infof(kNotMember, nodeCtx.GetNodeID(), nodeCtx.GetKeyStrName());
        return fmt::format(kNotFound, nodeCtx.GetKeyStrName());
    }
    return std::move(found.Missing);
}

readLookup btree::FindForWrite(const keyNameHandling::IHandelWithIds& nodeCtx) const {
    // An empty tree settles the question only without a shared store; with one, the key may exist
    // there though nothing is held yet.
    if (!serdeHandling::DatabaseStore() && root_.load(std::memory_order_acquire) == nullptr) {
        return {nullptr, fmt::format(kNotFound, nodeCtx.GetKeyStrName()), std::nullopt};
    }
    auto [node, unread] = findOrAsk(nodeCtx.GetNodeID());
    if (unread) {
        return {nullptr, std::nullopt, std::move(unread)};
    }
    if (node == nullptr) {
        platform::logging::Infof(kNotMember, nodeCtx.GetNodeID(), nodeCtx.GetKeyStrName());
        return {nullptr, fmt::format(kNotFound, nodeCtx.GetKeyStrName()), std::nullopt};
    }
    return {node, std::nullopt, std::nullopt};
}

// There are three outcomes: a node, null without an error when the store answered but has no such
// node, and null with an error when it could not answer. A node already held is returned as it
// stands, without a refresh.
std::pair<nodeContainer*, platform::Error> btree::findOrAsk(std::int64_t nodeID) const {
    nodeContainer* node = find(nodeID);
    if (node != nullptr || !serdeHandling::DatabaseStore()) {
        return {node, std::nullopt};
    }
    platform::Error unread = askStore(node, nodeID);
    return {node, std::move(unread)};
}

// Memory is checked before the remembered misses, so a revision held here is served even if the
// store missed the key a moment ago.
bool btree::ReadAsksStore(const keyNameHandling::IHandelWithIds& nodeCtx,
                          std::optional<std::int64_t> revNbr) const {
    if (!serdeHandling::DatabaseStore()) {
        return false;
    }
    const nodeContainer* node = find(nodeCtx.GetNodeID());
    if (node != nullptr && node->Holds(revNbr)) {
        return false;
    }
    return !ReadMisses().Recent(nodeCtx.GetNodeID(), recentMisses::clock::now());
}

// A returned node need not hold the requested revision; the caller still has to look for it there.
// For an unknown key, the first read asks the store and notes the miss, and a second read within
// the poll interval reports it missing without asking.
readLookup btree::Find(const keyNameHandling::IHandelWithIds& nodeCtx,
                       std::optional<std::int64_t> revNbr, bool mayAsk) const {
    if (!serdeHandling::DatabaseStore() && root_.load(std::memory_order_acquire) == nullptr) {
        return {nullptr, fmt::format(kNotFound, nodeCtx.GetKeyStrName()), std::nullopt};
    }
    nodeContainer* node = find(nodeCtx.GetNodeID());
    if (mayAsk && ReadAsksStore(nodeCtx, revNbr)) {
        // Returning before the miss is noted matters: a store that failed to answer has not said
        // that the key is absent, so the next read may ask again.
        if (platform::Error error = askStore(node, nodeCtx.GetNodeID())) {
            return {nullptr, std::nullopt, std::move(error)};
        }
        // Tested again because askStore may have just linked the node or refreshed it with the
        // wanted revision.
        if (node == nullptr || !node->Holds(revNbr)) {
            ReadMisses().Note(nodeCtx.GetNodeID(), recentMisses::clock::now(),
                              std::chrono::milliseconds(serdeHandling::StoredChangesPollMillis()));
        }
    }
    if (node == nullptr) {
        platform::logging::Infof(kNotMember, nodeCtx.GetNodeID(), nodeCtx.GetKeyStrName());
        return {nullptr, fmt::format(kNotFound, nodeCtx.GetKeyStrName()), std::nullopt};
    }
    platform::logging::Infof(kFound, nodeCtx.GetNodeID(), nodeCtx.GetKeyStrName());
    return {node, std::nullopt, std::nullopt};
}

// `node` is both input and output: a held node is refreshed in place, while a null one is replaced
// by the linked node or stays null if the store has none.
platform::Error btree::askStore(nodeContainer*& node, std::int64_t nodeID) const {
    if (node != nullptr) {
        return node->Refresh();
    }
    auto [stored, error] = FetchContainer(nodeID);
    if (stored) {
        // The tree only grows and is never a const object; linking a node is safe for readers.
        node = const_cast<btree*>(this)->link(stored).node;
    }
    return error;
}

// Null covers both an unknown key and a store that could not be read; Find and FindForWrite keep
// these apart.
const IHandelWithNodes* btree::Get(const keyNameHandling::IHandelWithIds& nodeCtx) const {
    const nodeContainer* node = findOrFetch(nodeCtx.GetNodeID());
    if (node == nullptr) {
        return nullptr;
    }
    platform::logging::Infof(kFound, nodeCtx.GetNodeID(), nodeCtx.GetKeyStrName());
    return node;
}

platform::Error btree::Del(const keyNameHandling::IHandelWithIds& nodeCtx) {
    return Clear(nodeCtx).Error;
}

conditionalOutcome btree::Clear(const keyNameHandling::IHandelWithIds& nodeCtx) {
    auto [node, unread] = findOrAsk(nodeCtx.GetNodeID());
    if (unread) {
        // The last two members are set by position: the third marks a refusal by the condition,
        // the fourth a store that could not answer.
        return {0, std::move(unread), false, true};
    }
    if (node == nullptr) {
        return {0, fmt::format(kNotFound, nodeCtx.GetKeyStrName())};
    }
    return node->delIf(nodeCtx, nullptr);
}

// Two threads may both build a node for the same new key. link lets one win, both get the winner's
// node, the other copy is freed on return, and only the winner logs a creation.
nodeContainer& btree::findOrCreate(const keyNameHandling::IHandelWithIds& nodeCtx) {
    if (nodeContainer* node = find(nodeCtx.GetNodeID())) {
        return *node;
    }
    std::unique_ptr<nodeContainer> fresh = newNode(nodeCtx);
    const linkResult result = link(fresh);
    if (result.linked && result.asRoot) {
        platform::logging::Infof(kNewRoot, nodeCtx.GetNodeID(), nodeCtx.GetKeyStrName());
    } else if (result.linked) {
        platform::logging::Infof(kNewNode, nodeCtx.GetNodeID(), nodeCtx.GetKeyStrName());
    }
    return *result.node;
}

std::pair<std::int64_t, platform::Error> btree::Insert(
    const keyNameHandling::IHandelWithIds& nodeCtx, const DataModel& data) {
    return findOrCreate(nodeCtx).insertData(data);
}

conditionalOutcome btree::Append(const keyNameHandling::IHandelWithIds& nodeCtx,
                                 const DataModel& data) {
    return findOrCreate(nodeCtx).insertDataIf(data, nullptr);
}

// For a shared store, the condition is judged against what the store holds of a key that is
// not held here.
conditionalOutcome btree::InsertIf(const keyNameHandling::IHandelWithIds& nodeCtx,
                                   const DataModel& data, const revisionCondition& condition) {
    auto [node, unread] = findOrAsk(nodeCtx.GetNodeID());
    if (unread) {
        return {0, std::move(unread), false, true};
    }
    if (node == nullptr) {
        // No node means no newest revision, so the condition is judged against none. Doing this
        // before findOrCreate keeps a refused write from leaving an empty node behind.
        if (auto refusal = condition(std::nullopt)) {
            return {0, std::move(refusal), true};
        }
    }
    // The condition is passed on although it may have been judged above, because another writer
    // can create the node or append to it in between. If two writers both require an absent key,
    // both can pass the first check, and the node has to decide between them.
    return findOrCreate(nodeCtx).insertDataIf(data, &condition);
}

conditionalOutcome btree::DelIf(const keyNameHandling::IHandelWithIds& nodeCtx,
                                const revisionCondition& condition) {
    auto [node, unread] = findOrAsk(nodeCtx.GetNodeID());
    if (unread) {
        return {0, std::move(unread), false, true};
    }
    // Unlike in InsertIf, the condition is not consulted for a key without a node; the outcome is
    // a plain not-found error, not a refusal.
    if (node == nullptr) {
        return {0, fmt::format(kNotFound, nodeCtx.GetKeyStrName())};
    }
    return node->delIf(nodeCtx, &condition);
}

// The index is built before the flag is raised. A node linked between the two steps would be in
// neither, which is why this has to run before other threads use the tree.
void btree::EnableNameIndex() {
    const std::vector<nodeContainer*> all = nodes();
    names_.Build(std::vector<const nodeContainer*>(all.begin(), all.end()));
    namesKept_.store(true, std::memory_order_release);
}

keyPage btree::ListKeys(std::string_view prefix, std::optional<std::string_view> after,
                        std::size_t limit) const {
    keyPage page;
    names_.Visit(prefix, after, [&](const nodeContainer& node) {
        // A full page is noticed only when one more key turns up. With limit 2 and keys a, b and
        // c, the visit to c sets More and stops; with only a and b, More stays false. A limit of 0
        // gives an empty page that still tells whether a key matched.
        if (page.Keys.size() == limit) {
            page.More = true;
            return false;
        }
        page.Keys.push_back({node.GetOrigKeyName(), node.History().Count()});
        return true;
    });
    return page;
}

void btree::InsertContainer(std::unique_ptr<IHandelWithNodes> ct) {
    // The type is checked while `ct` still owns the object, so nothing leaks when this throws. A
    // null pointer fails the cast too and is refused the same way.
    if (dynamic_cast<nodeContainer*>(ct.get()) == nullptr) {
        throw std::invalid_argument(kForeignNode);
    }
    std::unique_ptr<nodeContainer> fresh(static_cast<nodeContainer*>(ct.release()));
    link(fresh);
}

// All checks come before the first release, so a false result leaves `sorted` untouched and the
// caller can link the nodes another way. A tree that keeps names is refused because this path does
// not add to the name index.
bool btree::LinkSortedBelowRoot(std::vector<std::unique_ptr<nodeContainer>>& sorted) {
    nodeContainer* root = root_.load(std::memory_order_acquire);
    if (root == nullptr || root->branchLeft_.load() != nullptr ||
        root->branchRight_.load() != nullptr || namesKept_.load(std::memory_order_acquire)) {
        return false;
    }
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        // Strictly ascending order also rules out duplicate IDs, and the root's own ID is refused
        // separately. The previous slot can be read without a null test since the last round
        // checked it.
        if (!sorted[i] || sorted[i]->nodeID_ == root->nodeID_ ||
            (i > 0 && sorted[i - 1]->nodeID_ >= sorted[i]->nodeID_)) {
            return false;
        }
    }
    // Counts the IDs below the root's. With root 50 and 10, 20, 30, 60, 70 it is 3: the left range
    // takes 20 on top with 10 and 30 below, the right range takes 70 with 60 on its left.
    const auto rootSide = static_cast<std::size_t>(
        std::partition_point(sorted.begin(), sorted.end(),
                             [&](const auto& node) { return node->nodeID_ < root->nodeID_; }) -
        sorted.begin());
    // Each range of `sorted` hangs its median at `slot` and hands its halves to the median's
    // two links.
    struct range {
        std::size_t begin, end;
        std::atomic<nodeContainer*>* slot;
    };
    std::vector<range> pending = {{0, rootSide, &root->branchLeft_},
                                  {rootSide, sorted.size(), &root->branchRight_}};
    while (!pending.empty()) {
        const range next = pending.back();
        pending.pop_back();
        if (next.begin == next.end) {
            continue;
        }
        const std::size_t middle = next.begin + (next.end - next.begin) / 2;
        nodeContainer* node = sorted[middle].release();
        next.slot->store(node, std::memory_order_release);
        pending.push_back({next.begin, middle, &node->branchLeft_});
        pending.push_back({middle + 1, next.end, &node->branchRight_});
    }
    // Every index was the middle of exactly one range, so only emptied pointers remain to be
    // dropped.
    sorted.clear();
    return true;
}

// Holding the acquired list keeps one node's count and bytes consistent while writers replace
// lists. The sums over several nodes are not a snapshot of a single moment. A node without a list
// still counts as a node.
StoreTotals btree::Totals() const {
    StoreTotals totals;
    std::vector<const nodeContainer*> pending;
    if (const nodeContainer* root = root_.load(std::memory_order_acquire)) {
        pending.push_back(root);
    }
    while (!pending.empty()) {
        const nodeContainer* node = pending.back();
        pending.pop_back();
        ++totals.nodes;
        if (const revisionListRef list = node->acquireList()) {
            totals.revisions += list->Count();
            for (std::size_t i = 0; i < list->Count(); ++i) {
                totals.contentBytes += list->At(i).data.size();
            }
        }
        for (const nodeContainer* child : {node->branchLeft_.load(std::memory_order_acquire),
                                           node->branchRight_.load(std::memory_order_acquire)}) {
            if (child != nullptr) {
                pending.push_back(child);
            }
        }
    }
    return totals;
}

std::string btree::GetBtreeStruct() const {
    std::string out = "[";
    std::vector<const nodeContainer*> pending;
    if (const nodeContainer* root = root_.load(std::memory_order_acquire)) {
        pending.push_back(root);
    }
    bool isRoot = true;
    while (!pending.empty()) {
        const nodeContainer* node = pending.back();
        pending.pop_back();
        const nodeContainer* left = node->branchLeft_.load(std::memory_order_acquire);
        const nodeContainer* right = node->branchRight_.load(std::memory_order_acquire);
        appendRow(out, nodeMatrix{node->GetID(), isRoot, idOf(left), idOf(right)});
        isRoot = false;
        // The right child is pushed first so that the left one is popped first. A root 50 with
        // children 30 and 70 is reported as 50, 30, 70, and the first row is the root's.
        if (right != nullptr) {
            pending.push_back(right);
        }
        if (left != nullptr) {
            pending.push_back(left);
        }
    }
    out += ']';
    // An empty tree leaves just the two brackets; a single row already makes the text longer.
    if (out.size() > 2) {
        return out;
    }
    return emptyTreeReport();
}

// Works from memory alone and does not ask the store. A negative revision number stands for a
// clear, so -1 is told without a revision, while 3 is looked up in the node.
std::optional<visibleChange> btree::VisibleChangeOf(
    const serdeHandling::storedChange& change) const {
    const nodeContainer* node = find(change.nodeID);
    if (node == nullptr) {
        return std::nullopt;
    }
    visibleChange told{.keyName = node->GetOrigKeyName(),
                       .clear = change.revNbr < 0,
                       .revNbr = change.revNbr,
                       .revision = {}};
    if (!told.clear) {
        auto [revision, error] = node->GetModelOrDefault(change.revNbr);
        // If the revision can no longer be read from the node, the change is still told, with its
        // revision left empty.
        if (!error) {
            told.revision = std::move(revision);
        }
    }
    return told;
}

}  // namespace bTreeHandling
