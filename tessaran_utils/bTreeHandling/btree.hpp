#pragma once
// The key store: an unbalanced binary search tree of nodes ordered by node ID that only grows,
// and its controller. Walks are iterative, so a tree as deep as it has nodes works. Readers take
// no lock: child links are atomic and set once by compare-and-swap; a node's appends and clears
// are serialised by its own write lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process/error.hpp"
#include "tessaran_utils/bTreeHandling/changeSink.hpp"
#include "tessaran_utils/bTreeHandling/dataModel.hpp"
#include "tessaran_utils/bTreeHandling/nameIndex.hpp"
#include "tessaran_utils/bTreeHandling/nodeContainer.hpp"
#include "tessaran_utils/bTreeHandling/storeMetrics.hpp"
#include "tessaran_utils/keyNameHandling/keyNameToIdConverter.hpp"

namespace bTreeHandling {

// One key of a listing: the name of its node and its number of revisions (0 when cleared).
struct keyEntry {
    std::string_view KeyName;  // lives as long as the tree
    std::size_t Revisions;
};

struct keyPage {
    std::vector<keyEntry> Keys;
    bool More = false;  // further keys follow the page
};

// The node a read finds: Node, or Missing (the not-found error of Member) when the key has
// none; Unavailable when a shared store held by the read could not answer.
struct readLookup {
    const IHandelWithNodes* Node = nullptr;
    platform::Error Missing;
    platform::Error Unavailable;
};

class IBtreeController {
  public:
    virtual ~IBtreeController() = default;
    // Clears the key's revisions and removes its file.
    [[nodiscard]] virtual platform::Error Del(const keyNameHandling::IHandelWithIds& nodeCtx) = 0;
    // The key's node, or nullptr when it is not in the tree; the tree keeps ownership.
    virtual const IHandelWithNodes* Get(const keyNameHandling::IHandelWithIds& nodeCtx) const = 0;
    // The tree structure report: compact JSON.
    virtual std::string GetBtreeStruct() const = 0;
    // Appends a copy of the revision to the key's node, creating the node when it is missing;
    // returns the new revision number.
    virtual std::pair<std::int64_t, platform::Error> Insert(
        const keyNameHandling::IHandelWithIds& nodeCtx, const DataModel& data) = 0;
    // Links a complete node (from CreateContainerFromSource); one whose ID is in the tree
    // already is dropped.
    virtual void InsertContainer(std::unique_ptr<IHandelWithNodes> ct) = 0;
    [[nodiscard]] virtual platform::Error Member(
        const keyNameHandling::IHandelWithIds& nodeCtx) const = 0;
    // For a shared store (see serdeHandling::DatabaseStore): whether a read of revision revNbr
    // (none: the newest) would ask the store, as the node is not held here, is cleared here or
    // holds no such revision, and the store did not miss it within the last poll interval.
    // Always false for the storage directory.
    virtual bool ReadAsksStore(const keyNameHandling::IHandelWithIds& nodeCtx,
                               std::optional<std::int64_t> revNbr) const = 0;
    // Member and Get for a read of revision revNbr (none: the newest): when ReadAsksStore, the
    // store is asked (mayAsk false: the caller must not wait, and the read answers from memory)
    // and a miss is remembered for one poll interval.
    virtual readLookup Find(const keyNameHandling::IHandelWithIds& nodeCtx,
                            std::optional<std::int64_t> revNbr, bool mayAsk) const = 0;
    // Member for a write, which runs where it may wait: with a shared store, a node not held
    // here is looked for there, and Unavailable says the store could not answer.
    virtual readLookup FindForWrite(const keyNameHandling::IHandelWithIds& nodeCtx) const = 0;
    // Insert and Del with the outcome of InsertIf and DelIf, whose Unavailable tells a shared
    // store that could not answer apart from the other failures.
    virtual conditionalOutcome Append(const keyNameHandling::IHandelWithIds& nodeCtx,
                                      const DataModel& data) = 0;
    virtual conditionalOutcome Clear(const keyNameHandling::IHandelWithIds& nodeCtx) = 0;

    // Starts keeping the names of the nodes in order, those in the tree now and all linked
    // later; called once, before the tree is shared. Until then ListKeys finds nothing.
    virtual void EnableNameIndex() = 0;
    // At most `limit` keys in byte order of their names, those starting with prefix and
    // following `after`.
    virtual keyPage ListKeys(std::string_view prefix, std::optional<std::string_view> after,
                             std::size_t limit) const = 0;
    // Insert when the condition holds for the key's newest revision; a key without a node is
    // not created when the condition refuses it.
    virtual conditionalOutcome InsertIf(const keyNameHandling::IHandelWithIds& nodeCtx,
                                        const DataModel& data,
                                        const revisionCondition& condition) = 0;
    // Del when the condition holds for the key's newest revision.
    virtual conditionalOutcome DelIf(const keyNameHandling::IHandelWithIds& nodeCtx,
                                     const revisionCondition& condition) = 0;
};

class btree final : public IBtreeController {
  public:
    constexpr btree() = default;
    btree(const btree&) = delete;
    btree& operator=(const btree&) = delete;
    ~btree() override;

    [[nodiscard]] platform::Error Del(const keyNameHandling::IHandelWithIds& nodeCtx) override;
    const IHandelWithNodes* Get(const keyNameHandling::IHandelWithIds& nodeCtx) const override;
    std::string GetBtreeStruct() const override;
    std::pair<std::int64_t, platform::Error> Insert(const keyNameHandling::IHandelWithIds& nodeCtx,
                                                    const DataModel& data) override;
    void InsertContainer(std::unique_ptr<IHandelWithNodes> ct) override;
    [[nodiscard]] platform::Error Member(
        const keyNameHandling::IHandelWithIds& nodeCtx) const override;
    bool ReadAsksStore(const keyNameHandling::IHandelWithIds& nodeCtx,
                       std::optional<std::int64_t> revNbr) const override;
    readLookup Find(const keyNameHandling::IHandelWithIds& nodeCtx,
                    std::optional<std::int64_t> revNbr, bool mayAsk) const override;
    readLookup FindForWrite(const keyNameHandling::IHandelWithIds& nodeCtx) const override;
    conditionalOutcome Append(const keyNameHandling::IHandelWithIds& nodeCtx,
                              const DataModel& data) override;
    conditionalOutcome Clear(const keyNameHandling::IHandelWithIds& nodeCtx) override;
    void EnableNameIndex() override;
    keyPage ListKeys(std::string_view prefix, std::optional<std::string_view> after,
                     std::size_t limit) const override;
    conditionalOutcome InsertIf(const keyNameHandling::IHandelWithIds& nodeCtx,
                                const DataModel& data, const revisionCondition& condition) override;
    conditionalOutcome DelIf(const keyNameHandling::IHandelWithIds& nodeCtx,
                             const revisionCondition& condition) override;
    // One walk over the nodes; safe beside readers and writers.
    StoreTotals Totals() const;
    // Links nodes of strictly ascending IDs below the root as balanced subtrees (the median of
    // each range on top), the tree that InsertContainer builds when given them medians first,
    // without a walk from the root for each. Only for a tree that holds its root alone and is
    // not shared yet; when the nodes do not fit (an ID out of order or on the wrong side of the
    // root, an empty slot) or the tree holds more, nothing is linked and it returns false.
    bool LinkSortedBelowRoot(std::vector<std::unique_ptr<nodeContainer>>& sorted);

    // Brings a change another server made to a shared store into the tree: refreshes the node,
    // or links it when it is new here. A change the node already shows is skipped.
    [[nodiscard]] platform::Error Follow(const serdeHandling::storedChange& change);
    // Brings one node in step with the shared store whatever it shows: refreshes it, or links
    // it when it is new here.
    [[nodiscard]] platform::Error FollowNode(std::int64_t nodeID);
    // Brings every node in step with the shared store, whose changes since the last poll are not
    // known: refreshes each node held here and links the stored ones that are new here. The
    // first failure is returned; the other nodes are still brought in step.
    [[nodiscard]] platform::Error FollowAll(const std::vector<std::int64_t>& storedIDs);
    // The change as the tree shows it now, for the change feed; none when the node is not held.
    std::optional<visibleChange> VisibleChangeOf(const serdeHandling::storedChange& change) const;

  private:
    friend class journalReplay;
    struct linkResult {
        nodeContainer* node;  // the node with the ID
        bool linked;          // whether it is the fresh node, which the tree now owns
        bool asRoot;
    };

    // The child on the side of nodeID, and in `branch` its link. Both links are read before the
    // comparison decides, so that a deep walk waits for one memory access per node, not two.
    static nodeContainer* childToward(nodeContainer& node, std::int64_t nodeID,
                                      std::atomic<nodeContainer*>*& branch);
    nodeContainer* find(std::int64_t nodeID) const;
    // The nodes linked now, in no particular order.
    std::vector<nodeContainer*> nodes() const;
    // find, and for a shared store a look into the store before giving up.
    nodeContainer* findOrFetch(std::int64_t nodeID) const;
    // Asks the shared store for the node (null: not held here) and links or refreshes it; the
    // error says the store could not answer.
    platform::Error askStore(nodeContainer*& node, std::int64_t nodeID) const;
    // find, and for a shared store askStore when the node is not held here.
    std::pair<nodeContainer*, platform::Error> findOrAsk(std::int64_t nodeID) const;
    // Links `fresh` where the walk by its ID ends, unless a node with that ID is there already.
    linkResult link(std::unique_ptr<nodeContainer>& fresh);
    // The key's node, created and linked when it is missing.
    nodeContainer& findOrCreate(const keyNameHandling::IHandelWithIds& nodeCtx);

    std::atomic<nodeContainer*> root_{nullptr};
    nameIndex names_;
    std::atomic<bool> namesKept_{false};
};

// The process-wide tree.
extern btree binTree;

IBtreeController& NewBtree();

}  // namespace bTreeHandling
