/*
 * Builds revision metadata and converts it to and from its stored form. When rising times are
 * switched on, each new creation time passes through one process-wide atomic maximum, which loaded
 * times can also raise. The switch must be on before floors are raised, because floors given while
 * it is off are ignored.
 */
#include "tessaran_utils/bTreeHandling/metaData.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

#include "platform/json/writer.hpp"

namespace bTreeHandling {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::atomic<bool> risingTimes{false};
std::atomic<std::int64_t> newestCreation{std::numeric_limits<std::int64_t>::min()};

// Nanoseconds reach the years 1677 to 2262; a time read from a file beyond them counts as their
// end.
constexpr std::int64_t kLastSecond = 9'000'000'000;

std::int64_t nanosOf(const platform::text::Time& time) {
    // At 9,000,000,000 seconds the product is 9.0e18, which leaves room below the 64-bit limit of
    // about 9.22e18 for the nanoseconds added.
    const std::int64_t seconds = std::clamp(time.unixSeconds, -kLastSecond, kLastSecond);
    return seconds * kNanosPerSecond + time.nanoseconds;
}

// The newest creation time becomes at least `at`; returns it.
std::int64_t raiseTo(std::int64_t at, bool past) {
    std::int64_t newest = newestCreation.load(std::memory_order_relaxed);
    std::int64_t next = 0;
    // A failed exchange reloads `newest`, so the next value is worked out afresh against the other
    // thread's. With newest 100 and `at` 90, `past` gives 101 and otherwise 100 stays.
    do {
        next = past ? std::max(at, newest + 1) : std::max(at, newest);
    } while (!newestCreation.compare_exchange_weak(newest, next, std::memory_order_relaxed));
    return next;
}

}  // namespace

MetaData NewMetaData(std::string_view remoteAddr) {
    platform::text::Time now = platform::text::NowLocal();
    if (risingTimes.load(std::memory_order_relaxed)) {
        const std::int64_t nanos = nanosOf(now);
        const std::int64_t rising = raiseTo(nanos, true);
        // Only the instant is replaced; the zone offset of the local time is kept.
        if (rising != nanos) {
            now.unixSeconds = rising / kNanosPerSecond;
            now.nanoseconds = static_cast<std::int32_t>(rising % kNanosPerSecond);
        }
    }
    return MetaData{std::string(remoteAddr), now};
}

void KeepCreationTimesRising(bool rising) {
    risingTimes.store(rising, std::memory_order_relaxed);
}

void RaiseCreationFloor(const platform::text::Time& floor) {
    const std::int64_t nanos = nanosOf(floor);
    // Loader threads call this per node file: most floors are below the newest one already.
    if (!risingTimes.load(std::memory_order_relaxed) ||
        nanos <= newestCreation.load(std::memory_order_relaxed)) {
        return;
    }
    raiseTo(nanos, false);
}

void appendEncodedMeta(std::string& out, std::string_view remoteAddr,
                       const platform::text::Time& createdAt) {
    out += '"';
    platform::text::AppendRfc3339(out, createdAt);
    out += '"';
    platform::json::AppendString(out, remoteAddr);
}

encodedMetaParts splitEncodedMeta(std::string_view meta) {
    // The search starts at 1 to skip the opening quote and finds the closing one. For "T""A" that
    // is index 2, so the split is at 3, between the two strings.
    const std::size_t split = meta.find('"', 1) + 1;
    return {meta.substr(split), meta.substr(0, split)};
}

}  // namespace bTreeHandling
