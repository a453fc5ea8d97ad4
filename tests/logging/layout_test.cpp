/*
 * Checks the exact bytes of log lines in two layouts: a plain one of key=value fields and a
 * coloured one for terminals. Small helpers let the append functions write into a fresh fmt buffer
 * and return a string to compare with the expected line. Since the plain layout prints local time,
 * its tests run in a fixture that pins TZ and puts the old value back afterwards. The last test
 * adds a reason field to finished lines of both layouts.
 */
#include "platform/logging/layout.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

using platform::logging::Level;
using namespace std::chrono;

std::string plain(Level level, system_clock::time_point created, std::string_view message) {
    fmt::memory_buffer out;
    platform::logging::AppendPlain(out, level, created, message);
    return fmt::to_string(out);
}

std::string terminal(Level level, std::int64_t seconds, std::string_view message) {
    fmt::memory_buffer out;
    platform::logging::AppendTerminal(out, level, seconds, message);
    return fmt::to_string(out);
}

// 2017-11-04T17:30:00.900Z: the fraction must not round up.
const system_clock::time_point kCreated =
    sys_days{year{2017} / November / 4} + hours{17} + minutes{30} + milliseconds{900};

// Sets the local zone for one test and restores the previous one.
class LocalZone : public ::testing::Test {
  protected:
    // The new TZ value takes effect through tzset, which makes the C library read the variable
    // again; a test may call this repeatedly.
    void SetZone(const char* zone) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs while the zone changes
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    void SetUp() override {
        // Remember TZ before overwriting it. An unset variable leaves previous_ empty, so that
        // TearDown unsets TZ again instead of setting it to an empty string.
        if (const char* previous = std::getenv("TZ")) {
            previous_ = previous;
        }
        SetZone("UTC0");
    }
    void TearDown() override {
        if (previous_) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs while the zone changes
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs while the zone changes
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::optional<std::string> previous_;
};

using PlainLayout = LocalZone;

TEST_F(PlainLayout, QuotesValuesThatAreNotBare) {
    struct Case {
        Level level;
        std::string_view message;
        std::string_view expected;
    };
    // Letters, digits, dots and hyphens stay bare in these cases, while a space, an underscore, a
    // non-ASCII letter or an escaped character brings quotes. A byte that is not valid UTF-8 comes
    // out as the four characters \xff, whereas valid UTF-8 passes unchanged. An empty message
    // drops the msg field altogether.
    const Case cases[] = {
        {Level::Info, "started", R"(time="2017-11-04T17:30:00Z" level=info msg=started )"},
        {Level::Warning, "v1.2-RC3", R"(time="2017-11-04T17:30:00Z" level=warning msg=v1.2-RC3 )"},
        {Level::Fatal, "two words", R"(time="2017-11-04T17:30:00Z" level=fatal msg="two words" )"},
        {Level::Info, "snake_case", R"(time="2017-11-04T17:30:00Z" level=info msg="snake_case" )"},
        {Level::Info, R"(say "hi")", R"(time="2017-11-04T17:30:00Z" level=info msg="say \"hi\"" )"},
        {Level::Info, R"(C:\dir)", R"(time="2017-11-04T17:30:00Z" level=info msg="C:\\dir" )"},
        {Level::Info, "a\nb", R"(time="2017-11-04T17:30:00Z" level=info msg="a\nb" )"},
        {Level::Info, "a\tb\r", R"(time="2017-11-04T17:30:00Z" level=info msg="a\tb\r" )"},
        {Level::Info, "bell\x01", R"(time="2017-11-04T17:30:00Z" level=info msg="bell\x01" )"},
        {Level::Info, "Grüße", R"(time="2017-11-04T17:30:00Z" level=info msg="Grüße" )"},
        {Level::Info, "bad\xff", R"(time="2017-11-04T17:30:00Z" level=info msg="bad\xff" )"},
        {Level::Info, "", R"(time="2017-11-04T17:30:00Z" level=info )"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plain(c.level, kCreated, c.message), std::string(c.expected) + "\n") << c.message;
    }
}

TEST_F(PlainLayout, TimeIsLocalWithNumericOffset) {
    struct Case {
        const char* zone;
        std::string_view time;
    };
    // POSIX zone strings count hours west of Greenwich as positive, so the printed sign is the
    // opposite: EST5 gives 17:30 - 5:00 = 12:30 with -05:00, and IST-5:30 gives 17:30 + 5:30 =
    // 23:00 with +05:30. A zero offset prints as Z.
    const Case cases[] = {
        {"UTC0", "2017-11-04T17:30:00Z"},
        {"EST5", "2017-11-04T12:30:00-05:00"},
        {"IST-5:30", "2017-11-04T23:00:00+05:30"},
        {"NPT-5:45", "2017-11-04T23:15:00+05:45"},
    };
    for (const auto& c : cases) {
        SetZone(c.zone);
        EXPECT_EQ(plain(Level::Info, kCreated, "x"),
                  fmt::format("time=\"{}\" level=info msg=x \n", c.time))
            << c.zone;
    }
}

TEST(TerminalLayout, ColoursLevelAndPadsMessageTo44CodePoints) {
    const std::string message44(44, 'm');
    const std::string message50(50, 'm');
    struct Case {
        Level level;
        std::int64_t seconds;
        std::string_view message;
        std::string expected;
    };
    // Padding counts code points, not bytes: started has 7 and gets 37 spaces, Grüße has 5 in 7
    // bytes and gets 39. Messages of 44 and 50 get no padding and are not cut. Seconds are filled
    // with zeros to four digits and may grow wider, as 12345 does.
    const Case cases[] = {
        {Level::Info, 0, "started",
         "\x1b[34mINFO\x1b[0m[0000] started" + std::string(37, ' ') + " \n"},
        {Level::Warning, 42, "", "\x1b[33mWARN\x1b[0m[0042] " + std::string(44, ' ') + " \n"},
        {Level::Fatal, 12345, "x", "\x1b[31mFATA\x1b[0m[12345] x" + std::string(43, ' ') + " \n"},
        {Level::Info, 7, "Grüße", "\x1b[34mINFO\x1b[0m[0007] Grüße" + std::string(39, ' ') + " \n"},
        {Level::Info, 7, message44, "\x1b[34mINFO\x1b[0m[0007] " + message44 + " \n"},
        {Level::Info, 7, message50, "\x1b[34mINFO\x1b[0m[0007] " + message50 + " \n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminal(c.level, c.seconds, c.message), c.expected) << c.message;
    }
}

}  // namespace

namespace {

// The line must be complete, with its newline, because the field is expected to go in before that
// newline, right behind the space that ends the entry.
std::string withReason(const std::string& line, std::string_view reason) {
    fmt::memory_buffer out;
    out.append(line);
    platform::logging::AppendReason(out, reason);
    return fmt::to_string(out);
}

TEST_F(PlainLayout, ReasonIsAFieldAfterTheMessage) {
    const std::string entry = plain(Level::Fatal, kCreated, "Cannot read file");
    EXPECT_EQ(withReason(entry, "Input/output error"),
              R"(time="2017-11-04T17:30:00Z" level=fatal msg="Cannot read file" )"
              R"(reason="Input/output error" )"
              "\n");
    EXPECT_EQ(withReason(entry, "EIO"),
              R"(time="2017-11-04T17:30:00Z" level=fatal msg="Cannot read file" reason=EIO )"
              "\n");
    EXPECT_EQ(withReason(entry, "say \"no\""),
              R"(time="2017-11-04T17:30:00Z" level=fatal msg="Cannot read file" )"
              R"(reason="say \"no\"" )"
              "\n");
    // An empty reason leaves the entry as it was, byte for byte.
    EXPECT_EQ(withReason(entry, ""), entry);
    // The reason comes after the padding, so the message column keeps its 44 places: one x and 43
    // spaces.
    EXPECT_EQ(withReason(terminal(Level::Warning, 3, "x"), "Read-only file system"),
              "\x1b[33mWARN\x1b[0m[0003] x" + std::string(43, ' ') +
                  " reason=\"Read-only file system\" \n");
}

}  // namespace
