#pragma once
// Keeps the tree in step with a store that several servers share: one task polls the store's
// change record at `postgres_poll_millsec` and refreshes the nodes it names, or every node when
// the record was pruned beyond what it had read; then it prunes what all servers have read.
// A node whose refresh failed is refreshed again on every later poll until that works; the
// follower keeps its ID, so the change rows are not read again and may be pruned meanwhile.
// Failures are logged once when they begin and once when polling works again.
#include <chrono>
#include <cstdint>
#include <set>

#include "platform/process/error.hpp"
#include "tessaran_utils/serdeHandling/componentFactory.hpp"

namespace bTreeHandling {

// What the follower reads and brings in step: the shared store and the process-wide tree.
class IFollowTarget {
  public:
    virtual ~IFollowTarget() = default;
    virtual serdeHandling::polledChanges Poll() = 0;
    // Skips a change the node already shows.
    virtual platform::Error Follow(const serdeHandling::storedChange& change) = 0;
    // Refreshes the node whatever it shows.
    virtual platform::Error FollowNode(std::int64_t nodeID) = 0;
    virtual platform::Error FollowAll() = 0;
    virtual platform::Error Prune(std::chrono::milliseconds budget) = 0;
    // A change the tree shows now, in the order of the change record.
    virtual void Followed(const serdeHandling::storedChange& /*change*/) {}
    // Changes the tree may show that were not followed one by one.
    virtual void Missed() {}
};

// The follower's state from one poll to the next; used by one thread.
class changeFollower {
  public:
    changeFollower(IFollowTarget& target, std::chrono::milliseconds interval)
        : target_(target), interval_(interval) {}
    // One poll and the refreshes it calls for; returns the first failure.
    platform::Error Step();

  private:
    platform::Error refreshEverything();
    platform::Error retryFailed();
    platform::Error follow(const serdeHandling::storedChange& change);

    IFollowTarget& target_;
    std::chrono::milliseconds interval_;
    bool failing_ = false;
    // Changes were missed: every node is refreshed, on each poll until that works once.
    bool refreshOwed_ = false;
    std::set<std::int64_t> retries_;  // nodes whose refresh failed
};

// Starts the task on the process-wide tree; it runs until the process ends.
void StartChangeFollower();

}  // namespace bTreeHandling
