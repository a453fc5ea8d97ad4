// The group commit device under concurrent callers; meant for ThreadSanitizer builds too.
#include "tessaran_utils/serdeHandling/groupCommit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 40;

// Each flush reports, as its result, how many callers had finished their work when it started;
// a caller must get a flush that started after its own work was done.
TEST(GroupCommit, EveryCallerWaitsForAFlushThatStartedAfterItsWork) {
    std::atomic<std::uint64_t> finishedWork{0};
    std::atomic<int> flushes{0};
    std::atomic<bool> inFlush{false};
    serdeHandling::groupCommit commit([&]() -> platform::Error {
        EXPECT_FALSE(inFlush.exchange(true)) << "two flushes at once";
        const std::uint64_t covered = finishedWork.load();
        ++flushes;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        inFlush = false;
        return std::to_string(covered);
    });
    std::atomic<int> uncovered{0};
    std::vector<std::thread> callers;
    callers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                const std::uint64_t mine = ++finishedWork;
                const platform::Error result = commit.Commit();
                if (!result || std::stoull(*result) < mine) {
                    ++uncovered;
                }
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(uncovered.load(), 0);
    EXPECT_LT(flushes.load(), kThreads * kCallsPerThread) << "no flush was shared";
}

TEST(GroupCommit, AFailedFlushIsReportedToItsRoundAndTheNextRoundFlushesAgain) {
    int calls = 0;
    serdeHandling::groupCommit commit([&]() -> platform::Error {
        return ++calls == 1 ? platform::Error("fsync failed") : std::nullopt;
    });
    EXPECT_EQ(commit.Commit(), platform::Error("fsync failed"));
    EXPECT_EQ(commit.Commit(), std::nullopt);
    EXPECT_EQ(calls, 2);
}

}  // namespace

// Callers that enlisted before a flush started share it, in whatever order they await it; a
// round's result stays with its ticket after later rounds ran.
TEST(GroupCommit, TicketsEnlistedBeforeAFlushShareItWhoeverAwaitsFirst) {
    int calls = 0;
    serdeHandling::groupCommit commit([&]() -> platform::Error {
        ++calls;
        return calls == 2 ? platform::Error("fsync failed") : std::nullopt;
    });
    const auto first = commit.Enlist();
    const auto second = commit.Enlist();
    EXPECT_EQ(commit.Await(second), std::nullopt);
    EXPECT_EQ(commit.Await(first), std::nullopt);
    EXPECT_EQ(calls, 1);
    const auto failing = commit.Enlist();
    EXPECT_EQ(commit.Await(failing), platform::Error("fsync failed"));
    EXPECT_EQ(commit.Commit(), std::nullopt);
    EXPECT_EQ(commit.Await(failing), platform::Error("fsync failed"));
    EXPECT_EQ(calls, 3);
}
