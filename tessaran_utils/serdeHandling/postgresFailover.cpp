#include "tessaran_utils/serdeHandling/postgresFailover.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

namespace serdeHandling {
namespace {

// The class of connection exceptions: the connection is gone, whatever the statement did.
constexpr std::string_view kConnectionClass = "08";
constexpr auto kFirstPause = std::chrono::milliseconds(50);
constexpr auto kLongestPause = std::chrono::milliseconds(1000);

// Nanoseconds on the steady clock since the database is unreachable; 0 while it is reachable.
std::atomic<std::int64_t> unreachableSince{0};

std::int64_t nanosecondsNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               failoverDeadline::clock::now().time_since_epoch())
        .count();
}

failoverDeadline::clock::time_point outageStartOr(failoverDeadline::clock::time_point now) {
    const std::int64_t since = unreachableSince.load(std::memory_order_relaxed);
    if (since == 0) {
        return now;
    }
    return std::min(now, failoverDeadline::clock::time_point(std::chrono::nanoseconds(since)));
}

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
    : until_(outageStartOr(clock::now()) + wait), pause_(kFirstPause) {}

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
    if (FailoverKindOf(outcome) == failoverKind::none) {
        unreachableSince.store(0, std::memory_order_relaxed);
        return;
    }
    // The first failure of an outage starts it; the later ones leave it.
    std::int64_t reachable = 0;
    unreachableSince.compare_exchange_strong(reachable, nanosecondsNow(),
                                             std::memory_order_relaxed);
}

bool PostgresUnreachable() {
    return unreachableSince.load(std::memory_order_relaxed) != 0;
}

}  // namespace serdeHandling
