#include "tessaran_utils/bTreeHandling/changeFollower.hpp"

#include <chrono>
#include <thread>

#include "platform/logging/logging.hpp"
#include "platform/process/process.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/serdeHandling/componentFactory.hpp"

namespace bTreeHandling {
namespace {

constexpr const char* kFollowFailed = "Can not follow the changes of the shared store";
constexpr const char* kFollowing = "Following the changes of the shared store again";

struct followerState {
    bool failing = false;
    // Changes were missed: every node is refreshed, on each poll until that works once.
    bool refreshOwed = false;
};

void keepFirst(platform::Error& first, platform::Error error) {
    if (error && !first) {
        first = std::move(error);
    }
}

platform::Error refreshAll() {
    auto [stored, error] = serdeHandling::StoredNodeIDs();
    return error ? error : binTree.FollowAll(stored);
}

void followOnce(followerState& state, std::chrono::milliseconds interval) {
    serdeHandling::polledChanges polled = serdeHandling::PollStoredChanges();
    platform::Error error = polled.error;
    state.refreshOwed = state.refreshOwed || polled.missed;
    if (state.refreshOwed && !error) {
        platform::Error refreshed = refreshAll();
        state.refreshOwed = refreshed.has_value();
        keepFirst(error, std::move(refreshed));
    }
    for (const serdeHandling::storedChange& change : polled.changes) {
        keepFirst(error, binTree.Follow(change));
    }
    if (!polled.error) {
        // Half the interval at most: steady appends need a fraction of it, a backlog (a table of
        // an earlier version) is worked off over many polls without holding the following up.
        keepFirst(error, serdeHandling::PruneStoredChanges(interval / 2));
    }
    if (error && !state.failing) {
        platform::logging::Warning(kFollowFailed, platform::logging::Reason{*error});
    } else if (!error && state.failing) {
        platform::logging::Info(kFollowing);
    }
    state.failing = error.has_value();
}

}  // namespace

void StartChangeFollower() {
    const auto interval = std::chrono::milliseconds(serdeHandling::StoredChangesPollMillis());
    platform::process::Spawn([interval] {
        followerState state;
        for (;;) {
            std::this_thread::sleep_for(interval);
            followOnce(state, interval);
        }
    }).detach();
}

}  // namespace bTreeHandling
