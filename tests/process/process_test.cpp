#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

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

TEST(WaitGroup, WaitReturnsWhenEveryTaskIsDone) {
    platform::process::WaitGroup group;
    std::atomic<int> finished = 0;
    std::vector<std::thread> tasks;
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
    group.Wait();
}

}  // namespace
