// A failed sync ends the process with one fatal line, however many threads meet one at once.
#include "tessaran_utils/serdeHandling/syncFailure.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace {

TEST(SyncFailureDeathTest, TheFirstFailureLogsOneFatalLineAndEndsTheProcessWithStatusOne) {
    // The call ends the process, so it runs in a child whose exit status and standard error are
    // checked.
    EXPECT_EXIT(
        serdeHandling::StopAfterFailedSync("fdatasync /store/.journal-1: Input/output error"),
        ::testing::ExitedWithCode(1),
        "level=fatal msg=\"A sync of the storage failed, the server stops -> "
        "\\(fdatasync /store/.journal-1: Input/output error\\)\"");
}

TEST(SyncFailureDeathTest, CallersMeetingFailuresAtOnceWriteOneLine) {
    const auto failEverywhere = [] {
        constexpr int kThreads = 8;
        // Holds the threads until all eight have arrived, so that their failures come as close
        // together as possible.
        std::latch together(kThreads);
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int i = 0; i < kThreads; ++i) {
            // The number is captured by value because the loop goes on while the thread runs. Any
            // of the eight may win, hence [0-7] in the pattern.
            threads.emplace_back([i, &together] {
                together.arrive_and_wait();
                serdeHandling::RequireSynced(fmt::format("fsync /store/{}: Input/output error", i));
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    };
    // The whole standard error is one line.
    EXPECT_EXIT(failEverywhere(), ::testing::ExitedWithCode(1),
                "^time=[^\n]* level=fatal msg=\"A sync of the storage failed, the server stops -> "
                "\\(fsync /store/[0-7]: Input/output error\\)\" \n$");
}

TEST(SyncFailure, ASucceededSyncGoesOn) {
    // An empty optional means that the sync succeeded. The call has to return, as otherwise the
    // whole test process would end here.
    serdeHandling::RequireSynced(std::nullopt);
}

}  // namespace
