/*
 * Runs a polling loop that brings the in-memory tree up to the shared store and tells a change
 * sink what became visible. Each step polls, works off an owed full refresh and the earlier
 * failures, follows the polled changes one by one, then prunes the record. The step logic reaches
 * store and tree only through the target interface, which the adapter here maps onto the
 * process-wide tree and the stored-change functions. What is still owed is carried from step to
 * step in the follower's own fields, which have no lock, so one thread must make all the calls.
 */
#include "tessaran_utils/bTreeHandling/changeFollower.hpp"

#include <iterator>
#include <thread>
#include <utility>

#include "platform/logging/logging.hpp"
#include "platform/process/process.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/bTreeHandling/changeSink.hpp"

namespace bTreeHandling {
namespace {

constexpr const char* kFollowFailed = "Can not follow the changes of the shared store";
constexpr const char* kFollowing = "Following the changes of the shared store again";

// Later errors are dropped, so a step reports the failure that came first even though it carries
// on after it.
void keepFirst(platform::Error& first, platform::Error error) {
    if (error && !first) {
        first = std::move(error);
    }
}

class sharedStore final : public IFollowTarget {
  public:
    serdeHandling::polledChanges Poll() override { return serdeHandling::PollStoredChanges(); }
    platform::Error Follow(const serdeHandling::storedChange& change) override {
        return binTree.Follow(change);
    }
    platform::Error FollowNode(std::int64_t nodeID) override { return binTree.FollowNode(nodeID); }
    platform::Error FollowAll() override {
        // The IDs are read before the tree is touched; if that read fails, no node is refreshed.
        auto [stored, error] = serdeHandling::StoredNodeIDs();
        return error ? error : binTree.FollowAll(stored);
    }
    platform::Error Prune(std::chrono::milliseconds budget) override {
        return serdeHandling::PruneStoredChanges(budget);
    }
    void Followed(const serdeHandling::storedChange& change) override {
        IChangeSink* sink = FollowSink();
        if (sink == nullptr) {
            return;
        }
        // A change for which the tree gives no visible counterpart is passed over silently.
        if (const auto told = binTree.VisibleChangeOf(change)) {
            sink->Published(*told);
        }
    }
    void Missed() override {
        if (IChangeSink* sink = FollowSink()) {
            sink->Lost();
        }
    }
};

}  // namespace

platform::Error changeFollower::Step() {
    serdeHandling::polledChanges polled = target_.Poll();
    platform::Error error = polled.error;
    // Sticky across polls: a miss reported beside a poll error still leads to a full refresh at
    // the next poll that succeeds.
    refreshOwed_ = refreshOwed_ || polled.missed;
    if (polled.missed) {
        target_.Missed();
    }
    if (!polled.error) {
        if (refreshOwed_) {
            keepFirst(error, refreshEverything());
        }
        // Before the new changes, so that a node failing now is tried again at the next poll.
        keepFirst(error, retryFailed());
    }
    // Runs even when the poll failed, so changes delivered beside an error are still followed;
    // refresh, retries and pruning wait for a poll without one.
    for (const serdeHandling::storedChange& change : polled.changes) {
        keepFirst(error, follow(change));
    }
    if (!polled.error) {
        // Half the interval at most: steady appends need a fraction of it, a backlog (a table of
        // an earlier version) is worked off over many polls without holding the following up.
        keepFirst(error, target_.Prune(interval_ / 2));
    }
    // Logs only on a change of state: polls that fail, fail and succeed give one warning and one
    // info line.
    if (error && !failing_) {
        platform::logging::Warning(kFollowFailed, platform::logging::Reason{*error});
    } else if (!error && failing_) {
        platform::logging::Info(kFollowing);
    }
    failing_ = error.has_value();
    return error;
}

platform::Error changeFollower::refreshEverything() {
    platform::Error error = target_.FollowAll();
    refreshOwed_ = error.has_value();
    if (!refreshOwed_) {
        // Every node was refreshed after the failed refreshes.
        retries_.clear();
    }
    return error;
}

platform::Error changeFollower::retryFailed() {
    platform::Error first;
    // A failing node does not stop the others. The iterator comes from erase on success, since the
    // erased one must not be advanced, and the error is tested before it is moved away.
    for (auto it = retries_.begin(); it != retries_.end();) {
        platform::Error error = target_.FollowNode(*it);
        it = error ? std::next(it) : retries_.erase(it);
        keepFirst(first, std::move(error));
    }
    return first;
}

platform::Error changeFollower::follow(const serdeHandling::storedChange& change) {
    platform::Error error = target_.Follow(change);
    if (error) {
        // The set holds an ID once however many of its changes fail. The sink is told of a loss
        // because the later retry refreshes the node without telling of single changes.
        retries_.insert(change.nodeID);
        target_.Missed();
        return error;
    }
    target_.Followed(change);
    return error;
}

void StartChangeFollower() {
    const auto interval = std::chrono::milliseconds(serdeHandling::StoredChangesPollMillis());
    platform::process::Spawn([interval] {
        // Both objects live in the task's own frame, so the reference the follower holds stays
        // valid as long as the loop runs. The error can be dropped because the step has already
        // logged it.
        sharedStore store;
        changeFollower follower(store, interval);
        for (;;) {
            std::this_thread::sleep_for(interval);
            static_cast<void>(follower.Step());
        }
    }).detach();
}

}  // namespace bTreeHandling
