/*
 * Checks the parser and formatter for RFC 3339 times against each other and against fixed values.
 * A Time lists seconds since 1970 in UTC, then nanoseconds, then the offset in minutes.
 * ParseRfc3339 returns an optional that is empty for refused text, so it must be tested before
 * use.
 */
#include <gtest/gtest.h>

#include "platform/text/rfc3339.hpp"

namespace {

using platform::text::FormatRfc3339;
using platform::text::ParseRfc3339;
using platform::text::Time;

struct RoundTrip {
    const char* read;
    const char* written;
};

TEST(Rfc3339, WritesBackWhatItReadsWithTrimmedFractionAndZForZeroOffset) {
    // The round trip keeps the meaning, not the spelling. Trailing zeros of the fraction are
    // dropped, and so is the point when nothing remains; lower-case t and z come back in upper
    // case.
    const RoundTrip cases[] = {
        {"1970-01-01T00:00:00.3889558+01:00", "1970-01-01T00:00:00.3889558+01:00"},
        {"2018-02-17T18:34:00Z", "2018-02-17T18:34:00Z"},
        {"2018-02-17T18:34:00+00:00", "2018-02-17T18:34:00Z"},
        {"2018-02-17T18:34:00-00:00", "2018-02-17T18:34:00Z"},
        {"2018-02-17T18:34:00.500000000Z", "2018-02-17T18:34:00.5Z"},
        {"2018-02-17T18:34:00.000Z", "2018-02-17T18:34:00Z"},
        {"2018-02-17T18:34:00.123456789-05:30", "2018-02-17T18:34:00.123456789-05:30"},
        {"2018-02-17t18:34:00.1z", "2018-02-17T18:34:00.1Z"},
        {"2000-02-29T23:59:59+14:00", "2000-02-29T23:59:59+14:00"},
        {"0000-01-01T00:00:00-23:59", "0000-01-01T00:00:00-23:59"},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
    };
    for (const auto& [read, written] : cases) {
        const auto time = ParseRfc3339(read);
        ASSERT_TRUE(time) << read;
        EXPECT_EQ(FormatRfc3339(*time), written) << read;
    }
}

TEST(Rfc3339, KeepsInstantFractionAndOffset) {
    EXPECT_EQ(ParseRfc3339("1970-01-01T00:00:00.3889558+01:00"), (Time{-3600, 388955800, 60}));
    EXPECT_EQ(ParseRfc3339("2018-02-17T18:34:00Z"), (Time{1518892440, 0, 0}));
    // 13:04 at -05:30 is 18:34 UTC, so the seconds equal those of the case before and only the
    // offset differs: -(5 * 60 + 30) = -330.
    EXPECT_EQ(ParseRfc3339("2018-02-17T13:04:00-05:30"), (Time{1518892440, 0, -330}));
    // Times before 1970 have negative seconds, and one second back must reach into the previous
    // day.
    EXPECT_EQ(FormatRfc3339(Time{-1, 0, 0}), "1969-12-31T23:59:59Z");
}

TEST(Rfc3339, RefusesOtherForms) {
    // 1900 is divisible by 100 but not by 400, so it has no 29 February, unlike 2000 above. Ten
    // fraction digits exceed nanoseconds, second 60 is refused, and a single trailing space is
    // enough to fail.
    for (const char* text : {
             "",
             "2018-02-17",
             "2018-02-17T18:34:00",
             "2018-02-17 18:34:00Z",
             "18-02-17T18:34:00Z",
             "2018-2-17T18:34:00Z",
             "2018-02-17T18:34Z",
             "2018-02-17T18:34:00.Z",
             "2018-02-17T18:34:00.1234567890Z",
             "2018-02-17T18:34:00,5Z",
             "2018-13-01T00:00:00Z",
             "2018-00-01T00:00:00Z",
             "2018-02-29T00:00:00Z",
             "1900-02-29T00:00:00Z",
             "2018-04-31T00:00:00Z",
             "2018-02-17T24:00:00Z",
             "2018-02-17T18:60:00Z",
             "2018-02-17T18:34:60Z",
             "2018-02-17T18:34:00+24:00",
             "2018-02-17T18:34:00+01:60",
             "2018-02-17T18:34:00+0100",
             "2018-02-17T18:34:00+01",
             "2018-02-17T18:34:00Zjunk",
             "2018-02-17T18:34:00+01:00 ",
             " 2018-02-17T18:34:00Z",
         }) {
        EXPECT_FALSE(ParseRfc3339(text)) << text;
    }
}

TEST(Rfc3339, CurrentLocalTimeRoundTrips) {
    // The clock gives a different value on each run, so the check is for equality after a round
    // trip instead of a fixed text.
    const Time now = platform::text::NowLocal();
    EXPECT_EQ(ParseRfc3339(FormatRfc3339(now)), now);
}

}  // namespace
