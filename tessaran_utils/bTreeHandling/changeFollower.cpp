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

void followOnce(bool& failing) {
    auto [changes, error] = serdeHandling::PollStoredChanges();
    for (const serdeHandling::storedChange& change : changes) {
        if (auto failed = binTree.Follow(change); failed && !error) {
            error = failed;
        }
    }
    if (error && !failing) {
        platform::logging::Warning(kFollowFailed, platform::logging::Reason{*error});
    } else if (!error && failing) {
        platform::logging::Info(kFollowing);
    }
    failing = error.has_value();
}

}  // namespace

void StartChangeFollower() {
    const auto interval = std::chrono::milliseconds(serdeHandling::StoredChangesPollMillis());
    platform::process::Spawn([interval] {
        bool failing = false;
        for (;;) {
            std::this_thread::sleep_for(interval);
            followOnce(failing);
        }
    }).detach();
}

}  // namespace bTreeHandling
