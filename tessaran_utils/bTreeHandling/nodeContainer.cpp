/*
 * Builds, reads, changes and stores a node's revision list. A change takes the node's write lock,
 * builds a new list from the published one, hands it to a storage driver wrapped in a stagedNode,
 * and swaps it in through publish once the driver reports success, so a failed write leaves
 * readers with the old list. Readers take a counted share of the current list under a short latch
 * and then work without a lock. Decoding runs the other way: a JSON document becomes a revision
 * list, which create places in a new node, and refreshLocked moves such a list into the live node.
 */
#include "tessaran_utils/bTreeHandling/nodeContainer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <stdexcept>

#include "platform/json/document.hpp"
#include "platform/json/record.hpp"
#include "platform/json/writer.hpp"
#include "platform/logging/logging.hpp"
#include "platform/process/panic.hpp"
#include "tessaran_utils/bTreeHandling/batch.hpp"
#include "tessaran_utils/bTreeHandling/stagedAppends.hpp"
#include "tessaran_utils/bTreeHandling/stagedNode.hpp"
#include "tessaran_utils/bTreeHandling/storeMetrics.hpp"

namespace bTreeHandling {
namespace {

constexpr const char* kSaveFailed =
    "A storage medium error prevented the creation of the new revision -> (Rev: {}) -> "
    "(Current: {})";
constexpr const char* kInserted =
    "Inserted new content into -> (Node: {}) - (Origianl Key Name: {}) | (Current RevNbr.: {})";
constexpr const char* kNothingToDelete =
    "The container with the key \"{}\" is empty, there is nothing to delete in it";
constexpr const char* kDeleteFailed =
    "Internal storage problem, can not delete node with -> (ID: {}) | (Key name: {})";
constexpr const char* kDeleted = "Deleted all datas of -> (Node: {}) - (Origianl Key Name {})";
constexpr const char* kContentsDeleted =
    "The container with the name \"{}\" existed once, but its contents were deleted";
constexpr const char* kNoSuchRevision =
    "Can not find the revision number - Valid range for this key -> 0 - {}";
constexpr const char* kNoSuchHeldRevision =
    "Can not find the revision number - Valid range for this key -> {} - {}";
constexpr const char* kCompactFailed =
    "A storage medium error prevented the compaction -> (Node: {}) | (Before: {})";
constexpr const char* kCompacted =
    "Dropped revisions of -> (Node: {}) - (Origianl Key Name: {}) | (Before: {})";
constexpr const char* kManipulated =
    "Apparently, manipulations have been made to a file. Abort (OrigMsg)-> {}";
constexpr const char* kFetchFailed = "Can not read the node from the shared store -> (Node: {})";
// Bounds the retries of an append that other servers keep beating to the same number.
constexpr int kAppendAttempts = 1000;
constexpr const char* kNullRevision = "member \"data_container\" must hold objects, not null";

constexpr std::string_view kNodeStart = "{\"node_id\":";
constexpr std::string_view kKeyName = ",\"orig_key_name\":";
constexpr std::string_view kContainer = ",\"data_container\":";
constexpr std::string_view kAbsent = "null";
// Upper bound for the text around the name and the revisions. The 20 covers the longest 64-bit ID,
// -9223372036854775808, the 2 the quotes around the name and the 1 the closing brace; kAbsent
// counts even when a list is written instead.
constexpr std::size_t kNodeFrame =
    kNodeStart.size() + 20 + kKeyName.size() + 2 + kContainer.size() + kAbsent.size() + 1;
// JSON may write one control byte as a backslash, a u and four hex digits, so a name of 10 bytes
// can need 60.
constexpr std::size_t kMaxEscapedByte = 6;

// A document of this size or more is not kept in a thread's reusable decoder.
constexpr std::size_t kKeptDocument = 1 << 20;

platform::process::Panic manipulated(std::string_view decoderText) {
    return platform::process::Panic(fmt::format(kManipulated, decoderText));
}

// One revision object of a document, decoded field by field.
struct decodedRevision {
    std::int64_t revNbr = 0;
    // Tells a revision without a meta_header from one whose header has empty fields; the former is
    // stored with empty metadata.
    bool hasMeta = false;
    std::string remoteAddr;
    platform::text::Time createdAt;
    std::string data = std::string(kAbsent);
};

// Decodes the elements in order into a builder. `list` is assigned only at the end, so an error
// return leaves the caller's list as it was.
[[nodiscard]] platform::Error readRevisions(platform::json::Node array, revisionListRef& list,
                                            loadArena* arena = nullptr) {
    using platform::json::Kind;
    // The field tables below are bound to this one object, so it has to outlive the loop and stay
    // at its address; elements are decoded into it in turn.
    decodedRevision revision;
    const std::array<platform::json::Field, 2> metaFields = {
        platform::json::Bind("remote_addr", revision.remoteAddr),
        platform::json::Bind("created_at", revision.createdAt),
    };
    const std::array<platform::json::Field, 3> revisionFields = {
        platform::json::Bind("rev_nbr", revision.revNbr),
        platform::json::Field{"meta_header", Kind::kObject,
                              [&](platform::json::Node meta) -> platform::Error {
                                  revision.hasMeta = true;
                                  return platform::json::ReadRecord(meta, metaFields);
                              }},
        platform::json::BindObject("data", revision.data),
    };
    revisionListBuilder builder;
    std::string meta;
    std::optional<platform::text::Time> newest;
    for (const platform::json::Node element : array.Elements()) {
        if (element.Type() == Kind::kNull) {
            return kNullRevision;
        }
        // Assigned in place to keep the bindings valid. Without the reset, a member missing from
        // this element would keep the value of the element before it.
        revision = decodedRevision{};
        if (auto error = platform::json::ReadRecord(element, revisionFields)) {
            return error;
        }
        meta.clear();
        if (revision.hasMeta) {
            appendEncodedMeta(meta, revision.remoteAddr, revision.createdAt);
            // The last header in array order wins, without comparing times.
            newest = revision.createdAt;
        }
        builder.Add(revision.revNbr, meta, revision.data);
    }
    // Done once, after the whole array was decoded, so an array refused halfway does not move the
    // floor.
    if (newest) {
        RaiseCreationFloor(*newest);
    }
    list =
        builder.Finish(arena, CompactionOptions().numbersFromFiles && builder.CountsOnFromAbove0());
    return std::nullopt;
}

}  // namespace

// A node with one of its revision lists, as it stays whatever the node does later.
class storedSnapshot final : public serdeHandling::IStoredState {
  public:
    storedSnapshot(const nodeContainer& node, revisionListRef list)
        : node_(node), list_(std::move(list)) {}
    std::int64_t GetNodeID() const override { return node_.nodeID_; }
    std::optional<std::string> Document() const override {
        // An absent list gives no document at all, whereas marshalWith would write one with a null
        // data_container.
        if (!list_) {
            return std::nullopt;
        }
        return node_.marshalWith(list_.Get());
    }

  private:
    const nodeContainer& node_;  // nodes live as long as the process
    revisionListRef list_;
};

std::int64_t stagedNode::GetNodeID() const {
    return node_.nodeID_;
}

// Writes the list that is about to be stored, not the published one, which still lacks the change
// at this point.
std::string stagedNode::Marshal() const {
    return node_.marshalWith(list_);
}

// Describes the write as one of three changes, tested in this order: no list is a clear, a set
// compactBefore_ is a compaction, and anything else is an append of the list's newest revision.
// For an append to a list now holding 4 to 6, position 2 is taken and revNbr is 6.
std::optional<serdeHandling::nodeChange> stagedNode::Change() const {
    serdeHandling::nodeChange change;
    change.keyName = node_.GetOrigKeyName();
    // The snapshot takes its own share of the list, so it stays valid after this stagedNode and
    // the writer's reference are gone.
    change.after = node_.snapshotWith(revisionListRef::Share(list_));
    if (list_ == nullptr) {
        change.clear = true;
        return change;
    }
    if (compactBefore_) {
        change.compact = true;
        change.revNbr = *compactBefore_;
        return change;
    }
    // Relies on the list having a revision, as it does after an append; for an empty one the
    // subtraction would wrap around.
    const std::size_t newest = list_->Count() - 1;
    change.revNbr = list_->At(newest).revNbr;
    list_->AppendRevision(change.revision, newest);
    return change;
}

void nodeContainer::operator delete(nodeContainer* node, std::destroying_delete_t) {
    // Read before the destructor runs, since header() is a member call and must not be made on a
    // destroyed node. A destroying operator delete has to call the destructor itself, so an arena
    // node still gives back its list while its memory stays with the arena.
    const bool inArena = node->header().inArena != 0;
    node->~nodeContainer();
    if (!inArena) {
        ::operator delete(node);
    }
}

// Lays out one block as node, nameHeader and name bytes, with no terminating zero. Takes over the
// caller's reference to `list`, which the node's destructor or a later publish gives back.
std::unique_ptr<nodeContainer> nodeContainer::create(std::int64_t nodeID, std::string_view name,
                                                     revisionListRef list, loadArena* arena) {
    // The length field has 31 bits, so 2147483647 is the longest name it can record; a longer one
    // would be cut to a wrong length.
    constexpr std::size_t kLongestName = (std::size_t{1} << 31) - 1;
    if (name.size() > kLongestName) {
        throw std::length_error("key name too long for a node");
    }
    const std::size_t size = sizeof(nodeContainer) + sizeof(nameHeader) + name.size();
    // An arena may decline with null, and the block then comes from the heap. inArena records what
    // really happened, not whether an arena was passed, because operator delete decides by it.
    void* memory = arena == nullptr ? nullptr : arena->Allocate(size);
    const bool inArena = memory != nullptr;
    if (!inArena) {
        memory = ::operator new(size);
    }
    auto* node = new (memory) nodeContainer(nodeID);
    auto* header = new (node + 1) nameHeader{static_cast<std::uint32_t>(name.size()), inArena};
    std::copy(name.begin(), name.end(), reinterpret_cast<char*>(header + 1));
    // Relaxed is enough because no other thread can see the node yet.
    node->dataContainer_.store(list.Release(), std::memory_order_relaxed);
    return std::unique_ptr<nodeContainer>(node);
}

// The view points into the node's own block: it is valid while the node lives and must not be used
// as a C string.
std::string_view nodeContainer::GetOrigKeyName() const {
    return {reinterpret_cast<const char*>(&header() + 1), header().length};
}

revisionListRef nodeContainer::acquireList() const {
    waitOutBatchPublishing();
    // Loading the pointer and taking a share must happen under one hold of the latch. Otherwise
    // publish could swap the list and drop the last reference between the two steps, and the share
    // would be taken on freed memory.
    std::shared_lock latch(view_);
    return revisionListRef::Share(dataContainer_.load(std::memory_order_acquire));
}

void nodeContainer::publish(revisionListRef list) {
    const revisionList* replaced = nullptr;
    // Kept as a plain pointer because Release empties `list`. It stays valid below since the node
    // now owns the reference and the caller's writeLock_ keeps other publishers out.
    const revisionList* shown = list.Get();
    {
        std::lock_guard latch(view_);
        replaced = dataContainer_.exchange(list.Release(), std::memory_order_acq_rel);
    }
    // Told after the latch is released, so a slow sink does not hold up readers, and before Unref,
    // because tellPublished still reads the replaced list.
    if (IChangeSink* sink = PublishSink()) {
        tellPublished(*sink, replaced, shown);
    }
    revisionList::Unref(replaced);
}

void nodeContainer::tellPublished(IChangeSink& sink, const revisionList* replaced,
                                  const revisionList* shown) const {
    // Going from absent to absent is no change, so a clear is told only if there was a list
    // before.
    if (shown == nullptr) {
        if (replaced != nullptr) {
            sink.Published(
                {.keyName = GetOrigKeyName(), .clear = true, .revNbr = -1, .revision = {}});
        }
        return;
    }
    // By numbers, not positions: with `revisions_keep` an append drops the oldest revision, and a
    // compaction shows no new one.
    const std::int64_t firstNew = replaced == nullptr ? 0 : replaced->NextNumber();
    // Skips the revisions the replaced list already had. Replacing 0 to 2 by 2 to 3 gives firstNew
    // 3 and skipped 1, so only revision 3 is told. Compacting 0 to 4 down to 3 to 4 gives skipped
    // 2, equal to the count, and nothing is told. If the new list starts beyond firstNew, the
    // clamp to 0 tells all of it.
    const std::int64_t skipped = std::max<std::int64_t>(firstNew - shown->FirstNumber(), 0);
    for (auto index = static_cast<std::size_t>(skipped); index < shown->Count(); ++index) {
        DataModel revision(revisionListRef::Share(shown), index);
        const std::int64_t revNbr = revision.RevNbr();
        sink.Published(
            {.keyName = GetOrigKeyName(), .revNbr = revNbr, .revision = std::move(revision)});
    }
}

std::pair<DataModel, platform::Error> nodeContainer::GetModelOrDefault(
    std::optional<std::int64_t> revNbr) const {
    revisionListRef list = acquireList();
    if (!list) {
        return {DataModel(), fmt::format(kContentsDeleted, GetOrigKeyName())};
    }
    const std::int64_t first = list->FirstNumber();
    const std::int64_t last = list->NextNumber() - 1;
    const std::int64_t wanted = revNbr.value_or(last);
    // Numbers are checked against what is held now, since compaction may have dropped the oldest.
    // With 3 to 7 held, 2 and 8 are refused and 5 is read at position 2.
    if (wanted < first || wanted > last) {
        return {DataModel(), first == 0 ? fmt::format(kNoSuchRevision, last)
                                        : fmt::format(kNoSuchHeldRevision, first, last)};
    }
    return {DataModel(std::move(list), static_cast<std::size_t>(wanted - first)), std::nullopt};
}

// Like GetModelOrDefault, but reports a state instead of a text. With 3 to 7 held, 8 is beyond, 2
// is compacted and 5 is found at position 2. An absent list returns the untouched default.
revisionRead nodeContainer::ReadRevision(std::optional<std::int64_t> revNbr) const {
    revisionListRef list = acquireList();
    revisionRead read;
    if (!list) {
        return read;
    }
    read.First = list->FirstNumber();
    read.Newest = list->NextNumber() - 1;
    const std::int64_t wanted = revNbr.value_or(read.Newest);
    // Negative numbers are sorted out here, before the check against First, as they never named a
    // revision and must not be reported as compacted.
    if (wanted < 0 || wanted > read.Newest) {
        read.State = revisionState::kBeyond;
        return read;
    }
    if (wanted < read.First) {
        read.State = revisionState::kCompacted;
        return read;
    }
    read.State = revisionState::kFound;
    read.Revision = DataModel(std::move(list), static_cast<std::size_t>(wanted - read.First));
    return read;
}

std::string nodeContainer::Marshal() const {
    const revisionListRef list = acquireList();
    return marshalWith(list.Get());
}

std::shared_ptr<const serdeHandling::IStoredState> nodeContainer::snapshotWith(
    revisionListRef list) const {
    return std::make_shared<storedSnapshot>(*this, std::move(list));
}

std::string nodeContainer::marshalWith(const revisionList* list) const {
    const std::string_view name = GetOrigKeyName();
    std::string out;
    // Reserves for the worst case so that appending should not have to reallocate.
    out.reserve(kNodeFrame + name.size() * kMaxEscapedByte +
                (list == nullptr ? 0 : list->DocumentSizeBound()));
    out += kNodeStart;
    const fmt::format_int id(nodeID_);
    out.append(id.data(), id.size());
    out += kKeyName;
    platform::json::AppendString(out, name);
    out += kContainer;
    if (list == nullptr) {
        out += kAbsent;
    } else {
        list->AppendDocument(out);
    }
    out += '}';
    return out;
}

// A failure returns 0 as the number, which is also the first valid revision number, so callers
// must look at the error.
std::pair<std::int64_t, platform::Error> nodeContainer::insertData(const DataModel& data) {
    conditionalOutcome outcome = insertDataIf(data, nullptr);
    return {outcome.RevNbr, std::move(outcome.Error)};
}

conditionalOutcome nodeContainer::insertDataIf(const DataModel& data,
                                               const revisionCondition* condition) {
    const serdeHandling::StagedDriver* staged = serdeHandling::StagedDriverFactory();
    // The staged path takes only unconditional appends; a condition has to be judged on the newest
    // list under writeLock_, which the path below does.
    if (staged != nullptr && condition == nullptr) {
        return stagedAppends::Append(*this, data, *staged);
    }
    std::lock_guard lock(writeLock_);
    // Has to come before appendLocked reads the published list, since both the next number and the
    // condition are taken from that list.
    stagedAppends::DrainLocked(*this);
    return appendLocked(data, condition);
}

revisionListRef nodeContainer::appended(const revisionList* base, const DataModel& data) {
    return appendedPieces(base, data.pieces());
}

revisionListRef nodeContainer::appendedPieces(const revisionList* base, revisionPieces added) {
    // An absent base starts at 0, so numbering begins again after a delete.
    added.revNbr = base == nullptr ? 0 : base->NextNumber();
    revisionListRef next = revisionList::Appended(base, added);
    const auto keep = static_cast<std::size_t>(CompactionOptions().keep);
    // A keep of 0 means no limit. With keep 3 and a base of 4 to 6, the append makes 4 to 7, one
    // revision is dropped from the front and 5 to 7 remain.
    if (keep == 0 || next->Count() <= keep) {
        return next;
    }
    return revisionList::From(*next.Get(), next->Count() - keep);
}

serdeHandling::stagedWrite nodeContainer::writeStaged(const serdeHandling::StagedDriver& driver,
                                                      const revisionList* list) const {
    return driver.write(stagedNode(*this, list));
}

conditionalOutcome nodeContainer::inserted(std::int64_t revNbr) const {
    platform::logging::Infof(kInserted, nodeID_, GetOrigKeyName(), revNbr);
    return {revNbr, std::nullopt};
}

conditionalOutcome nodeContainer::saveFailed(std::int64_t revNbr) {
    // revNbr is the number that was tried: a failed 4 is reported with 3 as current, a failed
    // first append with -1.
    std::string error = fmt::format(kSaveFailed, revNbr, revNbr - 1);
    platform::logging::Info(error);
    return {0, std::move(error)};
}

std::optional<revisionStamp> nodeContainer::newestStamp(const revisionList* list) {
    if (list == nullptr || list->Count() == 0) {
        return std::nullopt;
    }
    const std::size_t newest = list->Count() - 1;
    return StampOf(list->NextNumber() - 1, list->At(newest));
}

// A revision number another server took first refreshes the node and tries again, the condition
// judged anew against the refreshed list.
conditionalOutcome nodeContainer::appendLocked(const DataModel& data,
                                               const revisionCondition* condition) {
    SaveMetrics& saves = ProcessSaveMetrics();
    for (int attempt = 1;; ++attempt) {
        // Only holders of writeLock_ replace the published list, so it stays alive here.
        const revisionList* current = dataContainer_.load(std::memory_order_acquire);
        const std::int64_t revNbr = current == nullptr ? 0 : current->NextNumber();
        if (condition != nullptr) {
            if (auto refusal = (*condition)(newestStamp(current))) {
                return {0, std::move(refusal), true};
            }
        }
        revisionListRef next = appended(current, data);
        const auto save = serdeHandling::DriverFactory(essentials::Control::ActionSave);
        const auto saveStart = std::chrono::steady_clock::now();
        // Stored before it is published, so readers never see a revision whose write failed.
        // stagedNode gets a plain pointer, and `next` keeps the list alive during the call.
        const platform::Error failed = save(stagedNode(*this, next.Get()));
        saves.duration.Observe(std::chrono::steady_clock::now() - saveStart);
        // Duration and count are taken per attempt, while failures counts an append once, when it
        // gives up.
        saves.saves.Add();
        if (!failed) {
            publish(std::move(next));
            return inserted(revNbr);
        }
        // Only a taken number is worth another try, and the thousandth attempt is the last. If 5
        // is refused because another server stored it, the refresh publishes the list with 5 and
        // the next round tries 6.
        const bool retry = *failed == serdeHandling::kRevisionTaken && attempt < kAppendAttempts;
        platform::Error unread = retry ? refreshLocked() : std::nullopt;
        if (retry && !unread) {
            continue;
        }
        saves.failures.Add();
        if (unread) {
            return {0, std::move(unread), false, true};
        }
        // Passes on the store's own error and marks the outcome Unavailable, as the write may
        // still take effect; saveFailed would claim that it did not.
        if (serdeHandling::StoreUnavailable(*failed)) {
            return {0, failed, false, true};
        }
        return saveFailed(revNbr);
    }
}

platform::Error nodeContainer::Refresh() {
    std::lock_guard lock(writeLock_);
    return refreshLocked();
}

// On a read error the published list stays as it was. A store that holds no such node makes the
// list absent.
platform::Error nodeContainer::refreshLocked() {
    auto [stored, error] = FetchContainer(nodeID_);
    if (error) {
        return error;
    }
    if (!stored) {
        publish(revisionListRef());
        return std::nullopt;
    }
    // Moves the reference out of the temporary node. Leaving null behind keeps its destructor from
    // giving back a reference that this node now owns.
    publish(revisionListRef::Adopt(stored->dataContainer_.exchange(nullptr)));
    return std::nullopt;
}

bool nodeContainer::Holds(std::optional<std::int64_t> revNbr) const {
    const revisionListRef list = acquireList();
    // There is no lower bound: with next number 5, a request for 4 or for a compacted 1 returns
    // true, because this node can already answer it, while 5 returns false.
    return list && !(revNbr && *revNbr >= list->NextNumber());
}

bool nodeContainer::Knows(std::int64_t revNbr) const {
    const revisionListRef list = acquireList();
    if (revNbr < 0) {
        return !list;
    }
    // Compares with the next number only, so a revision that was appended and later compacted away
    // still counts as known.
    return list && list->NextNumber() > revNbr;
}

conditionalOutcome nodeContainer::delIf(const keyNameHandling::IHandelWithIds& nodeCtx,
                                        const revisionCondition* condition) {
    std::lock_guard lock(writeLock_);
    stagedAppends::DrainLocked(*this);
    const revisionList* current = dataContainer_.load(std::memory_order_acquire);
    // Another server may have stored revisions since this one last heard of the node.
    if (current == nullptr && serdeHandling::DatabaseStore()) {
        if (platform::Error unread = refreshLocked()) {
            return {0, std::move(unread), false, true};
        }
        // Loaded again because refreshLocked replaced the list.
        current = dataContainer_.load(std::memory_order_acquire);
    }
    // Judged after the refresh and before the check for an absent list, so a condition can refuse
    // the delete of a key that holds nothing, and that refusal is what the caller gets.
    if (condition != nullptr) {
        if (auto refusal = (*condition)(newestStamp(current))) {
            return {0, std::move(refusal), true};
        }
    }
    if (current == nullptr) {
        std::string error = fmt::format(kNothingToDelete, nodeCtx.GetKeyStrName());
        platform::logging::Info(error);
        return {0, std::move(error)};
    }
    const auto remove = serdeHandling::DriverFactory(essentials::Control::ActionDelete);
    // The null list makes stagedNode::Change describe a clear. Revisions stay visible until the
    // store has confirmed, so a failed delete changes nothing for readers.
    if (platform::Error failed = remove(stagedNode(*this, nullptr))) {
        if (serdeHandling::StoreUnavailable(*failed)) {
            return {0, std::move(failed), false, true};
        }
        std::string error =
            fmt::format(kDeleteFailed, nodeCtx.GetNodeID(), nodeCtx.GetKeyStrName());
        platform::logging::Info(error);
        return {0, std::move(error)};
    }
    publish(revisionListRef());
    platform::logging::Infof(kDeleted, nodeCtx.GetNodeID(), nodeCtx.GetKeyStrName());
    return {};
}

// `before` is the first number to keep. With 2 to 6 held, 7 is refused as beyond, 2 or less
// succeeds without a write, and 5 drops three revisions and leaves 5 and 6. The newest revision is
// thus always kept.
compactOutcome nodeContainer::compact(std::int64_t before) {
    std::lock_guard lock(writeLock_);
    stagedAppends::DrainLocked(*this);
    const revisionList* current = dataContainer_.load(std::memory_order_acquire);
    compactOutcome outcome;
    if (current == nullptr || current->Count() == 0) {
        outcome.Missing = true;
        outcome.Error = fmt::format(kCompactMissing, GetOrigKeyName());
        return outcome;
    }
    outcome.First = current->FirstNumber();
    const std::int64_t newest = current->NextNumber() - 1;
    if (before > newest) {
        outcome.Beyond = true;
        outcome.Error = fmt::format(kCompactBeyond, newest);
        return outcome;
    }
    if (before <= outcome.First) {
        return outcome;
    }
    revisionListRef kept =
        revisionList::From(*current, static_cast<std::size_t>(before - outcome.First));
    const auto save = serdeHandling::DriverFactory(essentials::Control::ActionSave);
    // Passing `before` makes stagedNode::Change report a compaction instead of an append. On
    // failure outcome.First still names the old first revision, which remains published.
    if (platform::Error failed = save(stagedNode(*this, kept.Get(), before))) {
        outcome.Error = fmt::format(kCompactFailed, nodeID_, before);
        platform::logging::Info(*outcome.Error);
        return outcome;
    }
    publish(std::move(kept));
    platform::logging::Infof(kCompacted, nodeID_, GetOrigKeyName(), before);
    outcome.First = before;
    return outcome;
}

revisionListRef decodeRevisionArray(std::string_view array) {
    platform::json::Document document;
    if (auto error = document.Read(array)) {
        throw manipulated(*error);
    }
    // Checked by hand because the array is the root here; in a node document the field's declared
    // kind states it.
    if (document.Root().Type() != platform::json::Kind::kArray) {
        throw manipulated("a revision list must be an array");
    }
    revisionListRef list;
    if (auto error = readRevisions(document.Root(), list)) {
        throw manipulated(*error);
    }
    return list;
}

std::unique_ptr<nodeContainer> newNode(const keyNameHandling::IHandelWithIds& nodeCtx) {
    return nodeContainer::create(nodeCtx.GetNodeID(), nodeCtx.GetKeyStrName(), revisionListRef());
}

std::pair<std::unique_ptr<nodeContainer>, platform::Error> FetchContainer(std::int64_t nodeID) {
    serdeHandling::fetchedNode fetched = serdeHandling::FetchStoredNode(nodeID);
    // Null without an error means that the store answered and holds no such node; refreshLocked
    // relies on telling this from a failed read.
    if (!fetched.error && !fetched.document) {
        return {nullptr, std::nullopt};
    }
    if (!fetched.error) {
        try {
            return {CreateContainerFromSource(*fetched.document), std::nullopt};
        } catch (const platform::process::Panic& panic) {
            fetched.error = panic.what();
        }
    }
    platform::logging::Warningf(platform::logging::Reason{*fetched.error}, kFetchFailed, nodeID);
    return {nullptr, fetched.error};
}

std::unique_ptr<nodeContainer> CreateContainerFromSource(std::string_view source,
                                                         loadArena* arena) {
    // Kept per thread so that decoding many nodes in a row can reuse its memory.
    thread_local platform::json::Document document;
    // Replaces the decoder on leaving the function if the source had 1048576 bytes or more, so one
    // huge document does not tie up memory for the thread's lifetime. Being a destructor, it also
    // runs when a panic is thrown below.
    const struct forgetLarge {
        std::size_t size;
        ~forgetLarge() {
            if (size >= kKeptDocument) {
                document = platform::json::Document();
            }
        }
    } forget{source.size()};
    if (auto error = document.Read(source)) {
        throw manipulated(*error);
    }
    std::int64_t nodeID = 0;
    std::string name;
    // Stays absent unless the data_container callback fills it.
    revisionListRef list;
    auto error = platform::json::ReadRecord(
        document.Root(), {
                             platform::json::Bind("node_id", nodeID),
                             platform::json::Bind("orig_key_name", name),
                             platform::json::Field{"data_container", platform::json::Kind::kArray,
                                                   [&list, arena](platform::json::Node value) {
                                                       return readRevisions(value, list, arena);
                                                   }},
                         });
    if (error) {
        throw manipulated(*error);
    }
    // Runs before the guard above resets the decoder, and copies the name into the node's block,
    // so the local string may go.
    return nodeContainer::create(nodeID, name, std::move(list), arena);
}

}  // namespace bTreeHandling
