/*
 * Checks that the sharded counter, gauge, status counts and histogram lose nothing when many
 * threads write at once, and that their single-threaded rules hold. The concurrent tests run the
 * same loop on kThreads threads through onThreads, then compare the totals read afterwards with
 * what the loops must have added.
 */
#include "platform/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace metrics = platform::metrics;

// More threads than rows, so that rows are shared as well as private.
constexpr int kThreads = static_cast<int>(metrics::kShards) + 8;
// Keep this even: the loops alternate between two values, and the expected halves are exact only
// if each thread adds both equally often.
constexpr int kPerThread = 20000;

// Starts kThreads threads, each with its own copy of work, and returns once they have finished.
// Lambdas that capture by reference therefore share the caller's metrics, and the totals read
// after the call are final.
template <typename Work>
void onThreads(Work work) {
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(work);
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

TEST(ShardedMetrics, ConcurrentAddsAreAllCounted) {
    metrics::Counter counter;
    metrics::Gauge gauge;
    metrics::StatusCounts statuses;
    std::atomic<bool> done = false;
    // A reader summing all the while sees counts that only grow.
    std::thread reader([&] {
        std::uint64_t last = 0;
        while (!done.load()) {
            const std::uint64_t now = counter.Value();
            EXPECT_GE(now, last);
            last = now;
        }
    });
    onThreads([&] {
        for (int i = 0; i < kPerThread; ++i) {
            counter.Add();
            gauge.Increment();
            statuses.Add(i % 2 == 0 ? 200 : 404);
            gauge.Decrement();
        }
    });
    // The flag is set after the writers are joined, so the reader overlaps with all of their work.
    // Without it the reader would loop forever and the join below would hang.
    done.store(true);
    reader.join();
    const std::uint64_t total = std::uint64_t{kThreads} * kPerThread;
    EXPECT_EQ(counter.Value(), total);
    EXPECT_EQ(gauge.Value(), 0);
    const std::vector<std::pair<int, std::uint64_t>> expected = {{200, total / 2},
                                                                 {404, total / 2}};
    EXPECT_EQ(statuses.Read(), expected);
}

TEST(ShardedMetrics, GaugeGoesBelowAnyOneRow) {
    metrics::Gauge gauge;
    // Each change comes from a new thread that ends before the next starts, so the decrement may
    // land in a row that holds no increment. The sum must still be 1 + 1 - 1 = 1.
    std::thread([&] { gauge.Increment(); }).join();
    std::thread([&] { gauge.Increment(); }).join();
    std::thread([&] { gauge.Decrement(); }).join();
    EXPECT_EQ(gauge.Value(), 1);
}

TEST(ShardedMetrics, StatusesOutsideTheRangeAreClamped) {
    metrics::StatusCounts statuses;
    // 999 is counted as 599 and joins the real 599, which gives 2, while 42 is raised to 100. Read
    // lists the codes in ascending order and leaves out those with no count.
    statuses.Add(999);
    statuses.Add(599);
    statuses.Add(42);
    const std::vector<std::pair<int, std::uint64_t>> expected = {{100, 1}, {599, 2}};
    EXPECT_EQ(statuses.Read(), expected);
}

TEST(Histogram, BoundsAreInclusiveAndCountsCumulative) {
    metrics::Histogram histogram({0.001, 0.01});
    histogram.Observe(1ms);     // on the first bound
    histogram.Observe(1001us);  // just above it
    histogram.Observe(10ms);
    histogram.Observe(2s);
    const auto snapshot = histogram.Read();
    // The last entry counts everything, including the 2s that lie above both bounds. The middle
    // one adds 1001us and 10ms to the first.
    EXPECT_EQ(snapshot.cumulative, (std::vector<std::uint64_t>{1, 3, 4}));
    EXPECT_DOUBLE_EQ(snapshot.sumSeconds, 0.001 + 0.001001 + 0.01 + 2);
}

TEST(Histogram, ConcurrentObservationsAreAllCounted) {
    metrics::Histogram histogram;
    onThreads([&] {
        for (int i = 0; i < kPerThread; ++i) {
            histogram.Observe(i % 2 == 0 ? 1ms : 20s);
        }
    });
    const auto snapshot = histogram.Read();
    const std::uint64_t total = std::uint64_t{kThreads} * kPerThread;
    EXPECT_EQ(snapshot.cumulative.front(), total / 2);
    // The entry before the last belongs to the highest finite bound. It still holds half, because
    // 20s lies above every default bound while 1ms fits under the first.
    EXPECT_EQ(snapshot.cumulative[snapshot.cumulative.size() - 2], total / 2);
    EXPECT_EQ(snapshot.cumulative.back(), total);
}

}  // namespace
