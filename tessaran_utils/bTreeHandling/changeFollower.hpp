#pragma once
// Keeps the tree in step with a store that several servers share: one task polls the store's
// change record at `postgres_poll_millsec` and refreshes the nodes it names, or every node when
// the record was pruned beyond what it had read; then it prunes what all servers have read.
// Failures are logged once when they begin and once when polling works again.
namespace bTreeHandling {

// Starts the task on the process-wide tree; it runs until the process ends.
void StartChangeFollower();

}  // namespace bTreeHandling
