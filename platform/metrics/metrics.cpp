/*
 * Spreads counts over per-thread rows of atomic cells and adds the rows up when read. Gauge,
 * Histogram and StatusCounts each map their meaning onto slot numbers of a ShardedCounts, and
 * their writing and reading sides must agree on that layout.
 */
#include "platform/metrics/metrics.hpp"

#include <algorithm>

namespace platform::metrics {
namespace {

constexpr double kNanosPerSecond = 1e9;

std::atomic<std::size_t> nextShard{0};

}  // namespace

// Rounds a row up to whole lines of 8 cells: 13 slots give a stride of 16, hence 2 lines per row
// and 64 lines for 32 rows.
ShardedCounts::ShardedCounts(std::size_t slots)
    : slots_(slots),
      stride_((slots + kCellsPerLine - 1) / kCellsPerLine * kCellsPerLine),
      lines_(stride_ / kCellsPerLine * kShards) {}

std::size_t ShardedCounts::shardIndex() {
    thread_local const std::size_t index =
        nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
    return index;
}

std::uint64_t ShardedCounts::Sum(std::size_t slot) const {
    std::uint64_t sum = 0;
    for (std::size_t shard = 0; shard < kShards; ++shard) {
        sum += at(shard * stride_ + slot).load(std::memory_order_acquire);
    }
    return sum;
}

std::int64_t Gauge::Value() const {
    // Decrements read first: an increment that pairs with one of them is then seen too.
    const std::uint64_t down = counts_.Sum(1);
    const std::uint64_t up = counts_.Sum(0);
    // The subtraction wraps in unsigned arithmetic and the cast turns it back into a signed
    // difference: up 2, down 3 gives -1.
    return static_cast<std::int64_t>(up - down);
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(bounds_.size() + 2) {}

Histogram::Histogram() : Histogram({0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}) {}

void Histogram::Observe(std::chrono::nanoseconds duration) {
    const double seconds = static_cast<double>(duration.count()) / kNanosPerSecond;
    // The first bound not below the value, so a duration equal to a bound counts in that bound's
    // bucket. Beyond the last bound the index is bounds_.size(), the +Inf slot.
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin());
    counts_.Add(bucket);
    // A negative duration adds nothing to the sum, as the cell is unsigned and would wrap.
    counts_.Add(bounds_.size() + 1,
                static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0)));
}

Histogram::Snapshot Histogram::Read() const {
    Snapshot snapshot{bounds_, {}, 0};
    std::uint64_t running = 0;
    for (std::size_t bucket = 0; bucket <= bounds_.size(); ++bucket) {
        running += counts_.Sum(bucket);
        snapshot.cumulative.push_back(running);
    }
    snapshot.sumSeconds = static_cast<double>(counts_.Sum(bounds_.size() + 1)) / kNanosPerSecond;
    return snapshot;
}

void StatusCounts::Add(int status) {
    // Codes below 100 land in the slot of 100, which keeps the index in range.
    counts_.Add(static_cast<std::size_t>(std::clamp(status, kFirst, kLast) - kFirst));
}

std::vector<std::pair<int, std::uint64_t>> StatusCounts::Read() const {
    std::vector<std::pair<int, std::uint64_t>> seen;
    for (std::size_t slot = 0; slot < counts_.Slots(); ++slot) {
        if (const std::uint64_t count = counts_.Sum(slot); count != 0) {
            seen.emplace_back(kFirst + static_cast<int>(slot), count);
        }
    }
    return seen;
}

}  // namespace platform::metrics
