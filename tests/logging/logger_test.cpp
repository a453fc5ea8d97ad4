#include "platform/logging/logger.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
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
    const Case cases[] = {{false, 1, false, true}, {true, 1, true, true}, {true, -1, true, false}};
    const std::string entry = ExpectedEntry(Level::Info, "routed entry");
    fmt::memory_buffer stamped;
    platform::logging::AppendEntry(stamped, Level::Info, "routed entry");
    const std::size_t entryLength = stamped.size();
    for (const auto& c : cases) {
        TempDir dir;
        Logger logger;
        logger.Setup({dir / "app.log", c.maxSizeMb, 0, c.toConsole});
        CapturedFd out(1);
        CapturedFd err(2);
        logger.Write(Level::Info, "routed entry");
        const std::string errText = err.Take();
        EXPECT_EQ(WithoutTime(out.Take()), c.onStdout ? entry : "");
        EXPECT_EQ(WithoutTime(ReadFile(dir / "app.log")), c.inFile ? entry : "");
        const std::string failure = fmt::format(
            "Failed to write to log, write length {} exceeds maximum file size -1048576\n",
            entryLength);
        EXPECT_EQ(errText, c.inFile ? "" : failure);
    }
}

TEST(Logger, ConcurrentWritersProduceWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kEntries = 800;
    TempDir dir;
    Logger logger;
    logger.Setup({dir / "app.log", 1, 0, false});
    auto message = [](int thread, int entry) {
        return fmt::format("task {} entry {} {}", thread, entry, std::string(entry % 300, 'x'));
    };
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int e = 0; e < kEntries; ++e) {
                logger.Write(Level::Info, message(t, e));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    std::multiset<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int e = 0; e < kEntries; ++e) {
            expected.insert(ExpectedEntry(Level::Info, message(t, e)));
        }
    }
    std::multiset<std::string> written;
    for (const auto& file : fs::directory_iterator(dir.path())) {
        for (auto& line : loggingTest::LinesWithoutTime(ReadFile(file.path().string()))) {
            written.insert(std::move(line));
        }
    }
    EXPECT_GT(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "entries should span a rotation";
    EXPECT_TRUE(written == expected);
}

}  // namespace
