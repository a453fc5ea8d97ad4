#pragma once
// Storage driver selection: hands out the save, remove and load operations of the storage
// system named by the setting `serde_driver`, read anew at every call. Nodes are seen only
// through IHandelSerialization; their documents are written as they are.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "essentials/control/control.hpp"
#include "platform/process/error.hpp"

namespace serdeHandling {

// A node's state as one change left it, kept by the storage journal until the node's file holds
// it; it does not change when the node changes later.
class IStoredState {
  public:
    virtual ~IStoredState() = default;
    virtual std::int64_t GetNodeID() const = 0;
    // The node document; none when the node has no revision list, so it has no file.
    virtual std::optional<std::string> Document() const = 0;
};

// What one append or clear changes: recorded by the storage journal, and stored revision by
// revision by drivers that keep revisions one by one.
struct nodeChange {
    bool clear = false;
    std::int64_t revNbr = 0;   // append: the new revision's number
    std::string_view keyName;  // the node's stored key name
    std::string revision;      // append: the new revision object as the node document holds it
    std::shared_ptr<const IStoredState> after;
};

class IHandelSerialization {
  public:
    virtual ~IHandelSerialization() = default;
    virtual std::int64_t GetNodeID() const = 0;
    // The node's complete stored document.
    virtual std::string Marshal() const = 0;
    // The change this save or removal stores; none from a node that only has its document to
    // give, which the journal then stores as a node file at once.
    virtual std::optional<nodeChange> Change() const { return std::nullopt; }
};

// The error of a save whose revision number another server took first (or whose previous
// revision is gone): the node is refreshed from the store and the append retried.
inline constexpr std::string_view kRevisionTaken = "the revision number is taken in the store";
// The errors of a save or removal that the shared store did not answer, which may still take
// effect, and of one for which it could not be reached, which was not made.
inline constexpr std::string_view kOutcomeUnknown =
    "The shared store did not answer - the change may still take effect";
inline constexpr std::string_view kStoreUnreached =
    "The shared store could not be reached - the change was not made";

// Whether a save's or removal's error is one of the two above.
inline bool StoreUnavailable(std::string_view error) {
    return error == kOutcomeUnknown || error == kStoreUnreached;
}

// Stores or removes one node; the error is empty on success.
using DriverOperation = platform::Error (*)(const IHandelSerialization& node);

// A save split in its two steps, for a store that acknowledges a change only once a shared sync
// covers it: `write` stores the change (its order is then fixed) and hands out a ticket for the
// sync, `await` waits for that sync (`synced` tells whether it would return at once; a failed
// sync ends the process, so an awaited change is durable), and `settle` tells the store, once per
// written ticket, the node's state with the change once it is acknowledged. Only settled states
// reach the node files.
// `admit` comes first, before the caller takes its node's lock: it waits while the store has no
// room for the change (the journal's size limit), or fails as a save would.
struct stagedWrite {
    std::shared_ptr<const void> ticket;  // the driver's own
    platform::Error error;
};
struct StagedDriver {
    platform::Error (*admit)();
    stagedWrite (*write)(const IHandelSerialization& node);
    void (*await)(const stagedWrite& written);
    bool (*synced)(const stagedWrite& written);
    void (*settle)(const stagedWrite& written, std::int64_t nodeID,
                   std::shared_ptr<const IStoredState> after);
};
// The complete stored document of a node.
using LoaderOperation = std::string (*)(std::int64_t nodeID);

// ActionDelete selects removal, every other value saving. Raises platform::process::Panic for a
// refused or unknown driver name.
DriverOperation DriverFactory(essentials::Control action);
LoaderOperation LoaderFactory();
// The two-step save of the store in use, when it has one (the storage journal with
// `storage_sync`); null otherwise.
const StagedDriver* StagedDriverFactory();
// Makes StagedDriverFactory hand out `driver` whatever the settings say; null undoes it. For
// tests of the tree's use of the two steps.
void OverrideStagedDriver(const StagedDriver* driver);

// A node's document as the store holds it now: none when it holds no revision of the node.
struct fetchedNode {
    std::optional<std::string> document;
    platform::Error error;
};
// One change the store recorded: an append of revNbr, or a clear (revNbr -1).
struct storedChange {
    std::int64_t nodeID = 0;
    std::int64_t revNbr = -1;
};

// The changes recorded since the previous poll. `missed`: some of them were pruned before this
// server read them, so every node may have changed.
struct polledChanges {
    std::vector<storedChange> changes;
    bool missed = false;
    platform::Error error;
};

// For a store shared by several servers: reads one node as the store holds it now, and the
// changes recorded since the previous call.
fetchedNode FetchStoredNode(std::int64_t nodeID);
polledChanges PollStoredChanges();
// The interval of PollStoredChanges in milliseconds.
std::int32_t StoredChangesPollMillis();
// The IDs of the nodes the store holds, ascending.
std::pair<std::vector<std::int64_t>, platform::Error> StoredNodeIDs();
// Removes recorded changes that every server following the store has read, for at most about
// `budget`; to be called after each poll.
[[nodiscard]] platform::Error PruneStoredChanges(std::chrono::milliseconds budget);

// Whether the store lives in a database (`serde_driver = postgres` with `postgres_conninfo`
// set) rather than in the storage directory.
bool DatabaseStore();
// Whether the database store could not be reached by the last statement run on it: the server
// then serves what it holds in memory and answers changes 503.
bool StoreDegraded();

}  // namespace serdeHandling
