/*
 * Checks the ways a process can end: by an uncaught exception, by std::terminate, by Exit, and
 * with hooks registered beforehand. Those endings run as gtest death tests, which judge a child
 * process by its exit status and by what it wrote to stderr. A policy or hook installed inside
 * such a statement lives and dies with the child, so it doesn't reach the other tests. The
 * WaitGroup test at the end runs threads in the test process itself.
 */
#include "platform/process/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/process/panic.hpp"

namespace {

using platform::process::Panic;

TEST(UncaughtPolicy, ExceptionInASpawnedTaskEndsTheProcessWithStatus2) {
    EXPECT_EXIT({ platform::process::Spawn([] { throw Panic("Cannot read file"); }).join(); },
                ::testing::ExitedWithCode(2), "Cannot read file");
}

TEST(UncaughtPolicy, TerminateReportsTheCurrentException) {
    EXPECT_EXIT(
        {
            platform::process::InstallUncaughtPolicy();
            try {
                throw std::runtime_error("boom on main");
            } catch (...) {
                // Called inside the handler, while the exception is still the current one; past
                // the catch block there would be no message to report.
                std::terminate();
            }
        },
        ::testing::ExitedWithCode(2), "boom on main");
}

TEST(Exit, FlushesBufferedOutputFirst) {
    EXPECT_EXIT(
        {
            std::fputs("buffered line", stderr);
            platform::process::Exit(1);
        },
        ::testing::ExitedWithCode(1), "buffered line");
}

using platform::process::AtExit;
using platform::process::Exit;
using platform::process::WriteStderr;

TEST(ExitHooks, RunLatestFirst) {
    EXPECT_EXIT(
        {
            AtExit([]() noexcept { WriteStderr("first hook\n"); });
            AtExit([]() noexcept { WriteStderr("second hook\n"); });
            Exit(3);
        },
        ::testing::ExitedWithCode(3), "^second hook\nfirst hook\n$");
}

TEST(ExitHooks, AHookEndingTheProcessSkipsTheOthers) {
    EXPECT_EXIT(
        {
            AtExit([]() noexcept { WriteStderr("skipped hook\n"); });
            AtExit([]() noexcept { Exit(4); });
            Exit(3);
        },
        ::testing::ExitedWithCode(4), ::testing::Not(::testing::HasSubstr("skipped")));
}

std::atomic<bool> hookStarted = false;

// Another task ends the process while the hook runs; it must not cut the hook short.
[[noreturn]] void exitWhileAHookRuns() {
    AtExit([]() noexcept {
        hookStarted = true;
        // Leaves time for the other thread's Exit to arrive while the hook sleeps; if that call
        // ended the process at once, the text below would be missing.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        WriteStderr("hook done\n");
    });
    std::thread([] {
        while (!hookStarted) {
            std::this_thread::yield();
        }
        Exit(5);
    }).detach();
    Exit(5);
}

TEST(ExitHooks, ALaterExitWaitsForTheHooksOfTheFirst) {
    EXPECT_EXIT(exitWhileAHookRuns(), ::testing::ExitedWithCode(5), "hook done");
}

TEST(ExitHooks, RefusesMoreThanItsLimit) {
    EXPECT_EXIT(
        {
            for (std::size_t i = 0; i < platform::process::kMaxExitHooks; ++i) {
                AtExit([]() noexcept {});
            }
            try {
                // One hook past the limit has to throw. If it were accepted, control would reach
                // Exit(1) and the status check would fail.
                AtExit([]() noexcept {});
            } catch (const std::length_error& e) {
                WriteStderr(std::string(e.what()) + "\n");
                Exit(0);
            }
            Exit(1);
        },
        ::testing::ExitedWithCode(0), "too many exit hooks");
}

TEST(WaitGroup, WaitReturnsWhenEveryTaskIsDone) {
    platform::process::WaitGroup group;
    std::atomic<int> finished = 0;
    std::vector<std::thread> tasks;
    tasks.reserve(8);
    // The whole count is added before the first task starts, so Wait can't see a count that is
    // still growing.
    group.Add(8);
    for (int i = 0; i < 8; ++i) {
        tasks.push_back(platform::process::Spawn([&] {
            ++finished;
            group.Done();
        }));
    }
    group.Wait();
    EXPECT_EQ(finished.load(), 8);
    for (auto& task : tasks) {
        task.join();
    }
    // With no task outstanding, another Wait has to return instead of blocking.
    group.Wait();
}

}  // namespace
