#pragma once
// Appends to one key that do not wait for one sync each. With a store that shares its syncs
// between concurrent writes (the storage journal with `storage_sync`, see
// serdeHandling::StagedDriver), an append that held its node's write lock until its sync had
// finished would give every key one sync per append. Here an append
// - before the lock: waits for the store's room (its size limit), since the room is made by
//   settling appends, which takes their nodes' locks;
// - under the node's write lock: builds its list on the node's staged tip (the newest list whose
//   record is written, synced or not), writes its record, which fixes its revision number and its
//   place in the store, and queues itself on the node's chain of unpublished appends;
// - without the lock: waits for the sync that covers its record;
// - under the lock again, unless another waiter settled it meanwhile: settles the chain, oldest
//   append first, up to its own and on through the appends whose syncs are done as well.
// Settling awaits the oldest append's sync (done by then, unless the store went on in another
// file whose sync finished first). An acknowledged append is published, so the published list
// only grows and never holds an append before the ones it was built on, and its state goes to
// the store's saver. A failed sync ends the process (the driver's await does not return), so the
// appends queued behind it are never answered; an append whose write fails is not queued at all:
// it is answered at once, and the next append takes its number. The settler marks each append
// after it published it, so a waiter that wakes late (after another waiter settled it) finds its
// answer there and needs no lock: one sync wakes the waiters of many appends to a key at once,
// and they would otherwise queue for its lock one after the other.
// Conditional appends and clears first drain the chain while they hold the lock, then run as a
// one-step save, so they judge the acknowledged list and nothing is staged behind them.
// The chains live in a side table keyed by node, which holds an entry only while its node has
// appends pending, so the node object stays as small as it is. A shard's mutex guards only its
// map; a chain itself is read and changed only under its node's write lock.
#include "tessaran_utils/bTreeHandling/nodeContainer.hpp"

namespace bTreeHandling {

struct stagedAppend;

class stagedAppends {
  public:
    // An unconditional append of `data` to `node` through the two steps of `driver`.
    static conditionalOutcome Append(nodeContainer& node, const DataModel& data,
                                     const serdeHandling::StagedDriver& driver);
    // For a caller that holds node's write lock: settles every pending append of the node.
    static void DrainLocked(nodeContainer& node);

  private:
    // Settles the node's chain oldest first until `until` has its outcome (null: the whole
    // chain); the caller holds the node's write lock.
    static void settleLocked(nodeContainer& node, const stagedAppend* until);
};

}  // namespace bTreeHandling
