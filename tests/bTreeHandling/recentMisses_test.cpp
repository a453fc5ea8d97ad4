// The reads' memory of the shared store's misses: one interval long, and bounded however many
// keys miss.
#include "tessaran_utils/bTreeHandling/recentMisses.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

using bTreeHandling::recentMisses;
using namespace std::chrono_literals;

const recentMisses::clock::time_point kStart{};

TEST(RecentMisses, RemembersANodeForOneInterval) {
    recentMisses misses(16);
    misses.Note(7, kStart, 200ms);
    const struct {
        std::int64_t node;
        recentMisses::clock::duration at;
        bool recent;
    } cases[] = {
        {7, 0ms, true},
        {7, 199ms, true},
        {7, 200ms, false},
        {8, 0ms, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(misses.Recent(c.node, kStart + c.at), c.recent) << c.node << " " << c.at.count();
    }
    // Noted again, the later note counts, also after the first one's entry expired.
    misses.Note(7, kStart + 150ms, 200ms);
    misses.Note(9, kStart + 250ms, 200ms);
    EXPECT_TRUE(misses.Recent(7, kStart + 300ms));
    EXPECT_FALSE(misses.Recent(7, kStart + 350ms));
}

TEST(RecentMisses, ForgetsTheOldestBeyondItsCapacity) {
    recentMisses misses(4);
    for (std::int64_t node = 0; node < 1000; ++node) {
        misses.Note(node, kStart, 1h);
        EXPECT_LE(misses.Size(), 4U);
    }
    EXPECT_TRUE(misses.Recent(999, kStart));
    EXPECT_FALSE(misses.Recent(0, kStart));
    // Expired notes make room without the capacity being reached.
    misses.Note(5000, kStart + 2h, 1h);
    EXPECT_EQ(misses.Size(), 1U);
}

// Readers on several threads note and ask at once (meant for ThreadSanitizer builds too).
TEST(RecentMisses, IsSafeFromManyThreads) {
    recentMisses misses(64);
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&misses, t] {
            for (std::int64_t i = 0; i < 2000; ++i) {
                const auto now = recentMisses::clock::now();
                misses.Note(i * 4 + t, now, 1s);
                static_cast<void>(misses.Recent(i * 4 + (t + 1) % 4, now));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_LE(misses.Size(), 64U);
}

}  // namespace
