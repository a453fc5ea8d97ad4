// The group commit device under concurrent callers; meant for ThreadSanitizer builds too.
#include "tessaran_utils/serdeHandling/groupCommit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

platform::Error awaitLater(serdeHandling::groupCommit& commit) {
    const serdeHandling::groupCommit::ticket mine = commit.Enlist();
    std::this_thread::yield();
    return commit.Await(mine);
}

// Each flush reports, as its result, how many callers had finished their work when it started;
// a caller must get a flush that started after its own work was done. Slow flushes gather many
// callers in a round; instant ones make the hand-over from one round to the next race with
// callers arriving. Callers that enlist and await in two steps may find their round taken, handed
// on or finished by the time they await it.
TEST(GroupCommit, EveryCallerWaitsForAFlushThatStartedAfterItsWork) {
    const struct {
        int threads;
        int callsPerThread;
        std::chrono::microseconds flushTime;
        bool twoSteps;
    } cases[] = {{8, 40, std::chrono::microseconds(2000), false},
                 {64, 300, std::chrono::microseconds(0), false},
                 {64, 300, std::chrono::microseconds(0), true}};
    for (const auto& c : cases) {
        std::atomic<std::uint64_t> finishedWork{0};
        std::atomic<int> flushes{0};
        std::atomic<bool> inFlush{false};
        serdeHandling::groupCommit commit([&]() -> platform::Error {
            EXPECT_FALSE(inFlush.exchange(true)) << "two flushes at once";
            const std::uint64_t covered = finishedWork.load();
            ++flushes;
            std::this_thread::sleep_for(c.flushTime);
            inFlush = false;
            return std::to_string(covered);
        });
        std::atomic<int> uncovered{0};
        std::vector<std::thread> callers;
        callers.reserve(c.threads);
        for (int t = 0; t < c.threads; ++t) {
            callers.emplace_back([&] {
                for (int i = 0; i < c.callsPerThread; ++i) {
                    const std::uint64_t mine = ++finishedWork;
                    const platform::Error result =
                        c.twoSteps ? awaitLater(commit) : commit.Commit();
                    if (!result || std::stoull(*result) < mine) {
                        ++uncovered;
                    }
                }
            });
        }
        for (auto& caller : callers) {
            caller.join();
        }
        EXPECT_EQ(uncovered.load(), 0) << c.threads << " threads";
        EXPECT_LT(flushes.load(), c.threads * c.callsPerThread) << "no flush was shared";
    }
}

// The caller that joined during a flush is called to lead the next one by the flush's leader;
// nobody else comes along to do it.
TEST(GroupCommit, ACallerWhoJoinedDuringAFlushLeadsTheNextOne) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> flushes{0};
    serdeHandling::groupCommit commit([&]() -> platform::Error {
        if (++flushes == 1) {
            released.wait();
        }
        return std::to_string(flushes.load());
    });
    auto first = std::async(std::launch::async, [&] { return commit.Commit(); });
    while (flushes.load() == 0) {
        std::this_thread::yield();
    }
    auto second = std::async(std::launch::async, [&] { return commit.Commit(); });
    // Long enough for the second caller to be asleep in the round after the running flush.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
    EXPECT_EQ(first.get(), platform::Error("1"));
    EXPECT_EQ(second.get(), platform::Error("2"));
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
