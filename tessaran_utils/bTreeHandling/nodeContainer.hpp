#pragma once
// A node of the tree: its ID, the key name that created it, its two child links and its
// revision list, which is absent, present and empty (only from a document), or present. The
// node document is its stored JSON form; CreateContainerFromSource reads one back.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/process/error.hpp"
#include "tessaran_utils/bTreeHandling/changeSink.hpp"
#include "tessaran_utils/bTreeHandling/dataModel.hpp"
#include "tessaran_utils/bTreeHandling/loadArena.hpp"
#include "tessaran_utils/bTreeHandling/nodeLocks.hpp"
#include "tessaran_utils/bTreeHandling/revisionHistory.hpp"
#include "tessaran_utils/bTreeHandling/revisionList.hpp"
#include "tessaran_utils/bTreeHandling/revisionStamp.hpp"
#include "tessaran_utils/keyNameHandling/keyNameToIdConverter.hpp"
#include "tessaran_utils/serdeHandling/componentFactory.hpp"

namespace bTreeHandling {

class IHandelWithNodes {
  public:
    virtual ~IHandelWithNodes() = default;
    virtual std::int64_t GetID() const = 0;
    // The revision at position revNbr, or the newest without one.
    virtual std::pair<DataModel, platform::Error> GetModelOrDefault(
        std::optional<std::int64_t> revNbr) const = 0;
    virtual std::string_view GetOrigKeyName() const = 0;
    // The revisions as they are now, for listing their metadata.
    virtual RevisionHistory History() const = 0;
};

// Decides, under the node's write lock, whether a conditional change goes ahead, given the
// stamp of the newest revision (none when there is none); an error refuses it.
using revisionCondition =
    std::function<platform::Error(const std::optional<revisionStamp>& newest)>;

struct conditionalOutcome {
    std::int64_t RevNbr = 0;  // of the stored revision
    platform::Error Error;    // the refusal, or why the change failed
    bool Refused = false;     // whether Error is the condition's refusal
    // Whether Error says that a shared store could not tell what the change would meet, or did
    // not answer the change, which may then still take effect.
    bool Unavailable = false;
};

class nodeContainer final : public IHandelWithNodes, public serdeHandling::IHandelSerialization {
  public:
    nodeContainer(const nodeContainer&) = delete;
    nodeContainer& operator=(const nodeContainer&) = delete;
    ~nodeContainer() override { revisionList::Unref(dataContainer_.load()); }
    // The key name is stored behind the node in the same block (see nameHeader), which may come
    // from a loadArena and is then not freed.
    static void operator delete(nodeContainer* node, std::destroying_delete_t);

    std::int64_t GetID() const override { return nodeID_; }
    std::pair<DataModel, platform::Error> GetModelOrDefault(
        std::optional<std::int64_t> revNbr) const override;
    std::string_view GetOrigKeyName() const override;
    RevisionHistory History() const override { return RevisionHistory(acquireList()); }

    std::int64_t GetNodeID() const override { return nodeID_; }
    // The node document of the published revisions.
    std::string Marshal() const override;

    // Appends a copy of the revision under the next number and stores the node; the revision
    // becomes visible to readers only once its file is written.
    std::pair<std::int64_t, platform::Error> insertData(const DataModel& data);
    // insertData when the condition (if any) holds under the write lock.
    conditionalOutcome insertDataIf(const DataModel& data, const revisionCondition* condition);
    // Removes the node's file and makes its revision list absent, when the condition (if any)
    // holds under the write lock.
    conditionalOutcome delIf(const keyNameHandling::IHandelWithIds& nodeCtx,
                             const revisionCondition* condition);
    // Replaces the revision list by the one a shared store holds now (see DatabaseStore).
    [[nodiscard]] platform::Error Refresh();
    // Whether the published list holds revision revNbr (a clear, -1: whether it is absent).
    bool Knows(std::int64_t revNbr) const;
    // Whether a read of revision revNbr (none: the newest) finds what it wants here: the list
    // is present and a number beyond it is not asked for.
    bool Holds(std::optional<std::int64_t> revNbr) const;

  private:
    friend class btree;
    friend class stagedNode;
    friend class stagedAppends;
    friend class storedSnapshot;
    friend class journalReplay;
    friend std::unique_ptr<nodeContainer> newNode(const keyNameHandling::IHandelWithIds& nodeCtx);
    friend std::unique_ptr<nodeContainer> CreateContainerFromSource(std::string_view source,
                                                                    loadArena* arena);

    // Leads the key name behind the node, so that the node itself has no padding to spare.
    struct nameHeader {
        std::uint32_t length : 31;
        std::uint32_t inArena : 1;  // whether the block came from a loadArena
    };

    explicit nodeContainer(std::int64_t nodeID) : nodeID_(nodeID) {}
    const nameHeader& header() const { return *reinterpret_cast<const nameHeader*>(this + 1); }
    static std::unique_ptr<nodeContainer> create(std::int64_t nodeID, std::string_view name,
                                                 revisionListRef list, loadArena* arena = nullptr);
    std::string marshalWith(const revisionList* list) const;
    // The node with `list` as the storage journal keeps it until the node's file holds it.
    std::shared_ptr<const serdeHandling::IStoredState> snapshotWith(revisionListRef list) const;
    revisionListRef acquireList() const;
    // Makes `list` the published list; the caller holds writeLock_.
    void publish(revisionListRef list);
    // Tells the publish sink of the changes from `replaced` to `shown`, the caller holding
    // writeLock_. A list that is no extension of the one it replaced comes from a shared store,
    // whose changes the follower tells of.
    void tellPublished(IChangeSink& sink, const revisionList* replaced,
                       const revisionList* shown) const;
    // Refresh for a caller that holds writeLock_.
    [[nodiscard]] platform::Error refreshLocked();
    // Appends under writeLock_; a revision number the store refuses as taken is retried on the
    // refreshed node.
    conditionalOutcome appendLocked(const DataModel& data, const revisionCondition* condition);
    // `base` (null: none) with `data` appended under the next number.
    static revisionListRef appended(const revisionList* base, const DataModel& data);
    // The first step of a two-step save of the node with `list`.
    serdeHandling::stagedWrite writeStaged(const serdeHandling::StagedDriver& driver,
                                           const revisionList* list) const;
    // The outcome of an append of revNbr that was stored, and of one that was not; both log it.
    conditionalOutcome inserted(std::int64_t revNbr) const;
    static conditionalOutcome saveFailed(std::int64_t revNbr);
    // The stamp of the list's newest revision; none for no list or an empty one.
    static std::optional<revisionStamp> newestStamp(const revisionList* list);

    std::int64_t nodeID_;
    std::atomic<nodeContainer*> branchLeft_{nullptr};
    std::atomic<nodeContainer*> branchRight_{nullptr};
    std::atomic<const revisionList*> dataContainer_{nullptr};  // null: absent
    compactMutex writeLock_;
    mutable viewLatch view_;
};

// A node with the key's ID and name, no children and an absent revision list.
std::unique_ptr<nodeContainer> newNode(const keyNameHandling::IHandelWithIds& nodeCtx);

// Internal to the unit: the revisions of a JSON array of revision objects, decoded as the
// data_container of a document is. Raises the same exception for one that cannot be decoded.
revisionListRef decodeRevisionArray(std::string_view array);

// Decodes a node document. Raises platform::process::Panic("Apparently, manipulations have been
// made to a file. Abort (OrigMsg)-> <decoder text>") for a document that cannot be decoded; a
// null element of data_container is refused in the same way. With an arena, the node and a
// small revision list are cut from it.
std::unique_ptr<nodeContainer> CreateContainerFromSource(std::string_view source,
                                                         loadArena* arena = nullptr);

// The node as a shared store holds it now; nullptr when the store holds none, with the error
// when it could not be read or decoded.
std::pair<std::unique_ptr<nodeContainer>, platform::Error> FetchContainer(std::int64_t nodeID);

}  // namespace bTreeHandling
