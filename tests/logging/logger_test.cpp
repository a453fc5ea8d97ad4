/*
 * Checks where a Logger sends its entries: standard error before Setup(), then the log file and,
 * if asked for, standard output. After Setup() the tests call Flush() before they look at any
 * result, since entries may still be on their way when Write() returns. Entries the file refuses
 * are reported on standard error. The concurrent tests number the entries of each thread, so that
 * a lost, torn or reordered line can be told from the text alone.
 */
#include "platform/logging/logger.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/logging/layout.hpp"
#include "tests/logging/helpers.hpp"

namespace {

using loggingTest::CapturedFd;
using loggingTest::ExpectedEntry;
using loggingTest::ReadFile;
using loggingTest::TempDir;
using loggingTest::WithoutTime;
using platform::logging::Level;
using platform::logging::Logger;
namespace fs = std::filesystem;

TEST(Logger, WritesToStandardErrorUntilSetup) {
    Logger logger;
    CapturedFd err(2);
    // No Flush() follows, so the entry has to be on standard error by the time Write() returns.
    logger.Write(Level::Warning, "before setup");
    EXPECT_EQ(WithoutTime(err.Take()), ExpectedEntry(Level::Warning, "before setup"));
}

TEST(Logger, RoutesEntriesAfterSetup) {
    struct Case {
        bool toConsole;
        std::int32_t maxSizeMb;
        bool onStdout;
        bool inFile;
    };
    // The size of -1 gives a negative limit that refuses every entry, so the console still gets
    // the entry while the file does not.
    const Case cases[] = {{false, 1, false, true}, {true, 1, true, true}, {true, -1, true, false}};
    const std::string entry = ExpectedEntry(Level::Info, "routed entry");
    // The failure text counts the whole entry with its time stamp, so the length is taken from a
    // stamped one. This relies on the stamp having the same width when the entry is logged later.
    fmt::memory_buffer stamped;
    platform::logging::AppendEntry(stamped, Level::Info, "routed entry");
    const std::size_t entryLength = stamped.size();
    for (const auto& c : cases) {
        TempDir dir;
        Logger logger;
        logger.Setup({dir / "app.log", c.maxSizeMb, 0, c.toConsole, 0});
        CapturedFd out(1);
        CapturedFd err(2);
        logger.Write(Level::Info, "routed entry");
        // Must come before Take(), which ends the redirection; an entry written after that would
        // be missed.
        ASSERT_TRUE(logger.Flush(std::chrono::seconds(10)));
        const std::string errText = err.Take();
        EXPECT_EQ(WithoutTime(out.Take()), c.onStdout ? entry : "");
        // A missing file reads as empty, which is what the refused case expects.
        EXPECT_EQ(WithoutTime(ReadFile(dir / "app.log")), c.inFile ? entry : "");
        const std::string failure = fmt::format(
            "Failed to write to log, write length {} exceeds maximum file size -1048576\n",
            entryLength);
        EXPECT_EQ(errText, c.inFile ? "" : failure);
    }
}

// Returns once every Write() has returned, so callers still need Flush(). Joining here is also
// what makes it sound for the threads to hold a reference to the logger.
void logFromTasks(Logger& logger, int tasks, int entries) {
    std::vector<std::thread> writers;
    writers.reserve(tasks);
    for (int t = 0; t < tasks; ++t) {
        writers.emplace_back([&logger, entries, t] {
            for (int e = 0; e < entries; ++e) {
                logger.Write(Level::Info, loggingTest::TaskMessage(t, e));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
}

TEST(Logger, ConcurrentWritersKeepEveryLineWholeAndInOrderAcrossRotations) {
    constexpr int kTasks = 16;
    constexpr int kEntries = 5000;
    TempDir dir;
    Logger logger;
    logger.Setup({dir / "app.log", 1, 0, false, 0});
    logFromTasks(logger, kTasks, kEntries);
    ASSERT_TRUE(logger.Flush(std::chrono::seconds(10)));
    // The padding alone comes to 3821344 bytes (238834 for each of 16 tasks), which needs at least
    // four files of 1 MiB.
    EXPECT_GT(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3)
        << "entries should span rotations";
    for (const auto& file : fs::directory_iterator(dir.path())) {
        EXPECT_LE(fs::file_size(file.path()), 1048576u) << file.path();
    }
    const auto found = loggingTest::ReadTaskEntries(loggingTest::ReadLogFiles(dir, "app", ".log"),
                                                    kTasks, Level::Info);
    EXPECT_EQ(found.fault, "");
    EXPECT_EQ(found.counts, std::vector<int>(kTasks, kEntries));
    EXPECT_TRUE(found.others.empty());
}

TEST(Logger, ConcurrentEntriesGoToTheConsoleFirstAndFailOneByOne) {
    constexpr int kTasks = 8;
    constexpr int kEntries = 250;
    struct Case {
        std::int32_t maxSizeMb;
        bool inFile;
    };
    const Case cases[] = {{1, true}, {-1, false}};
    for (const auto& c : cases) {
        TempDir dir;
        Logger logger;
        logger.Setup({dir / "app.log", c.maxSizeMb, 0, true, 0});
        CapturedFd out(1);
        CapturedFd err(2);
        logFromTasks(logger, kTasks, kEntries);
        ASSERT_TRUE(logger.Flush(std::chrono::seconds(10)));
        const std::string errText = err.Take();
        const std::string outText = out.Take();
        const auto found = loggingTest::ReadTaskEntries(outText, kTasks, Level::Info);
        EXPECT_EQ(found.fault, "");
        EXPECT_EQ(found.counts, std::vector<int>(kTasks, kEntries));
        if (c.inFile) {
            // Equal text means that both outputs got the same entries in the same order with the
            // same time stamps. The 2000 short entries stay below 1 MiB, so no rotation splits the
            // file.
            EXPECT_EQ(ReadFile(dir / "app.log"), outText);
            EXPECT_EQ(errText, "");
            continue;
        }
        EXPECT_FALSE(fs::exists(dir / "app.log"));
        // One failure per entry, in the order of the entries on the console.
        std::string expected;
        std::size_t start = 0;
        for (std::size_t end = outText.find('\n'); end != std::string::npos;
             start = end + 1, end = outText.find('\n', start)) {
            // The reported length includes the line feed: a line from 0 with its feed at 99 counts
            // as 100.
            expected += fmt::format(
                "Failed to write to log, write length {} exceeds maximum file size -1048576\n",
                end + 1 - start);
        }
        EXPECT_EQ(errText, expected);
    }
}

}  // namespace
