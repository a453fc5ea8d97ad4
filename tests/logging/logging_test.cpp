/*
 * Checks the logger that the whole process shares: formatting, the threshold, and what is still
 * written when the process ends. Setup() and the calls that end the process run only in child
 * processes, so the test process itself keeps logging to standard error and its tests capture
 * that. The threshold is shared state too, so a test that changes it here puts it back. The last
 * test lets many threads log while the process ends and then compares the file with the counts the
 * child reported.
 */
#include "platform/logging/logging.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/logging/layout.hpp"
#include "platform/process/process.hpp"
#include "tests/logging/helpers.hpp"

namespace {

using loggingTest::CapturedFd;
using loggingTest::ReadFile;
using loggingTest::TempDir;

class ProcessLogger : public ::testing::Test {
  protected:
    // In this style the child starts the program afresh and runs up to the statement, instead of
    // continuing from a copy of a process that may have other threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProcessLogger, FormatsIntoStandardErrorBeforeSetup) {
    CapturedFd err(2);
    platform::logging::Infof("{} of {}", 1, "two");
    // The terminal layout pads the message to 44 columns: "1 of two" has 8 characters, so 36
    // spaces follow.
    const std::string expected =
        platform::logging::UsesTerminalLayout()
            ? "\x1b[34mINFO\x1b[0m[] 1 of two" + std::string(36, ' ') + " \n"
            : "level=info msg=\"1 of two\" \n";
    EXPECT_EQ(loggingTest::WithoutTime(err.Take()), expected);
}

TEST_F(ProcessLogger, FatalWritesTheEntryThenExitsWithStatus1) {
    EXPECT_EXIT(platform::logging::Fatalf("cannot go on: {}", 7), ::testing::ExitedWithCode(1),
                "cannot go on: 7");
    // The child must see this directory, so it is forked rather than started afresh.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    EXPECT_EXIT(
        {
            platform::logging::Setup({dir / "app.log", 1, 0, false, 0});
            platform::logging::Fatal("last words");
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_NE(ReadFile(dir / "app.log").find("last words"), std::string::npos);
}

// Counts how often it is formatted, to show that a dropped entry costs no formatting.
struct Counted {
    // Static because the formatter only gets a const object, often a temporary one.
    static inline int formatted = 0;
};

}  // namespace

// A specialisation has to stand in a namespace that encloses fmt, so the unnamed namespace is
// closed before it and opened again after it.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    auto format(const Counted&, fmt::format_context& ctx) const {
        ++Counted::formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace {

TEST(LogThreshold, NamesOfTheSettingAndNothingElse) {
    using platform::logging::Level;
    using platform::logging::ParseThreshold;
    EXPECT_EQ(ParseThreshold("debug"), Level::Debug);
    EXPECT_EQ(ParseThreshold("info"), Level::Info);
    EXPECT_EQ(ParseThreshold("warning"), Level::Warning);
    EXPECT_EQ(ParseThreshold("error"), Level::Error);
    // The match is exact: no other case, no short form, no surrounding spaces. "fatal" is refused
    // as a setting although the level exists.
    for (const char* wrong : {"", "fatal", "Info", "warn", " info"}) {
        EXPECT_EQ(ParseThreshold(wrong), std::nullopt) << wrong;
    }
}

TEST_F(ProcessLogger, EntriesBelowTheThresholdAreDroppedBeforeFormatting) {
    using platform::logging::Level;
    CapturedFd err(2);
    // The count covers the whole process, and earlier tests may have logged at this level, so only
    // the difference means anything.
    const auto infoBefore = platform::logging::EntriesLogged(Level::Info);
    platform::logging::SetThreshold(Level::Error);
    Counted::formatted = 0;
    platform::logging::Infof("dropped {}", Counted{});
    platform::logging::Warningf("dropped {}", Counted{});
    platform::logging::Info("dropped too");
    EXPECT_EQ(Counted::formatted, 0);
    // The threshold itself is included: at Warning, a warning is written.
    platform::logging::SetThreshold(Level::Warning);
    platform::logging::Warningf("kept {}", Counted{});
    // Put back so that later tests in this process can log at Info.
    platform::logging::SetThreshold(Level::Info);
    EXPECT_EQ(Counted::formatted, 1);
    EXPECT_EQ(platform::logging::EntriesLogged(Level::Info), infoBefore);
    const std::string written = err.Take();
    EXPECT_EQ(written.find("dropped"), std::string::npos) << written;
    EXPECT_NE(written.find("kept counted"), std::string::npos) << written;
}

// Error is the highest threshold ParseThreshold() accepts, and fatal entries pass even that. The
// change stays in the child.
TEST_F(ProcessLogger, FatalIsWrittenWhateverTheThreshold) {
    EXPECT_EXIT(
        {
            platform::logging::SetThreshold(platform::logging::Level::Error);
            platform::logging::Fatal("still written");
        },
        ::testing::ExitedWithCode(1), "still written");
}

constexpr int kTasks = 32;

// Logs from tasks until all have written many entries, then ends the process at once with last
// words that say how many entries each task had logged by then; entries are still queued.
[[noreturn]] void logFromTasksThenEnd(const TempDir& dir, bool fatal) {
    platform::logging::Setup({dir / "app.log", 0, 0, false, 0});
    // Static because the detached threads go on using these while the process ends.
    static std::array<std::atomic<int>, kTasks> logged{};
    static std::atomic<bool> ending = false;
    for (int t = 0; t < kTasks; ++t) {
        std::thread([t] {
            for (int e = 0; !ending.load(); ++e) {
                platform::logging::Info(loggingTest::TaskMessage(t, e));
                // Stored only after Info() has returned, so a count of n says that entries 0 to n
                // - 1 were handed to the logger.
                logged[static_cast<std::size_t>(t)].store(e + 1);
            }
        }).detach();
    }
    for (const auto& count : logged) {
        while (count.load() < 200) {
            std::this_thread::yield();
        }
    }
    // The threads are not joined, so some may still be inside Info() when the counts are read. The
    // file can therefore hold more entries than the last words say, but must not hold fewer.
    ending.store(true);
    std::string lastWords = "logged";
    for (const auto& count : logged) {
        lastWords += " " + std::to_string(count.load());
    }
    if (fatal) {
        platform::logging::Fatal(lastWords);
    }
    platform::logging::Info(lastWords);
    platform::process::Exit(0);
}

TEST_F(ProcessLogger, EntriesOtherTasksQueuedAreWrittenBeforeTheProcessEnds) {
    GTEST_FLAG_SET(death_test_style, "fast");
    using platform::logging::Level;
    struct Case {
        bool fatal;
        int status;
        Level level;
    };
    const Case cases[] = {{false, 0, Level::Info}, {true, 1, Level::Fatal}};
    // What this guards against is a race, so each ending is tried a few times.
    constexpr int kRounds = 3;
    // Even rounds end through Exit(0) and odd ones through Fatal(), so each ending runs three
    // times.
    for (int round = 0; round < kRounds * 2; ++round) {
        const Case& c = cases[round % 2];
        TempDir dir;
        EXPECT_EXIT(logFromTasksThenEnd(dir, c.fatal), ::testing::ExitedWithCode(c.status), "");
        // A torn last line is allowed because another thread's entries may be going out at the
        // moment the process ends.
        const auto found =
            loggingTest::ReadTaskEntries(ReadFile(dir / "app.log"), kTasks, Level::Info, true);
        EXPECT_EQ(found.fault, "");
        ASSERT_EQ(found.others.size(), 1u) << "the last words are missing";
        const std::string& lastWords = found.others.front();
        // Skips the 6 characters of "logged", which leaves the counts in task order.
        std::istringstream counts(lastWords.substr(lastWords.find("logged") + 6));
        std::string message = "logged";
        for (int t = 0; t < kTasks; ++t) {
            int logged = -1;
            counts >> logged;
            message += " " + std::to_string(logged);
            EXPECT_GE(found.counts[static_cast<std::size_t>(t)], logged) << "task " << t;
        }
        // The message was rebuilt from the counts just read, so this compares the whole line,
        // including its level and layout.
        EXPECT_EQ(lastWords, loggingTest::ExpectedEntry(c.level, message));
    }
}

}  // namespace
