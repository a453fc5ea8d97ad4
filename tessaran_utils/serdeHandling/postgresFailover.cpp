#include "tessaran_utils/serdeHandling/postgresFailover.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace serdeHandling {
namespace {

// The class of connection exceptions: the connection is gone, whatever the statement did.
constexpr std::string_view kConnectionClass = "08";
constexpr auto kFirstPause = std::chrono::milliseconds(50);
constexpr auto kLongestPause = std::chrono::milliseconds(1000);

std::atomic<bool> unreachable{false};

}  // namespace

failoverKind FailoverKindOf(const sqlOutcome& outcome) {
    if (!outcome.error) {
        return failoverKind::none;
    }
    if (outcome.unreached || outcome.sqlState == kReadOnlyTransaction ||
        outcome.sqlState == kCannotConnectNow) {
        return failoverKind::noEffect;
    }
    // A shutdown ends a backend that may be waiting for its commit to reach a standby: the commit
    // may stand.
    if (outcome.unanswered || outcome.sqlState == kAdminShutdown ||
        outcome.sqlState == kCrashShutdown || outcome.sqlState.starts_with(kConnectionClass)) {
        return failoverKind::mayHaveRun;
    }
    return failoverKind::none;
}

failoverDeadline::failoverDeadline(std::chrono::milliseconds wait)
    : until_(clock::now() + wait), pause_(kFirstPause) {}

bool failoverDeadline::PauseBeforeRetry() {
    const auto now = clock::now();
    if (now >= until_) {
        return false;
    }
    std::this_thread::sleep_for(std::min<clock::duration>(pause_, until_ - now));
    pause_ = std::min(pause_ * 2, std::chrono::milliseconds(kLongestPause));
    return true;
}

void NoteStoreOutcome(const sqlOutcome& outcome) {
    unreachable.store(FailoverKindOf(outcome) != failoverKind::none, std::memory_order_relaxed);
}

bool PostgresUnreachable() {
    return unreachable.load(std::memory_order_relaxed);
}

}  // namespace serdeHandling
