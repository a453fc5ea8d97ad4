#include "platform/logging/logging.hpp"

#include <gtest/gtest.h>

#include "platform/logging/layout.hpp"
#include "tests/logging/helpers.hpp"

namespace {

using loggingTest::CapturedFd;
using loggingTest::ReadFile;
using loggingTest::TempDir;

class ProcessLogger : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProcessLogger, FormatsIntoStandardErrorBeforeSetup) {
    CapturedFd err(2);
    platform::logging::Infof("{} of {}", 1, "two");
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
            platform::logging::Setup({dir / "app.log", 1, 0, false});
            platform::logging::Fatal("last words");
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_NE(ReadFile(dir / "app.log").find("last words"), std::string::npos);
}

}  // namespace
