/*
 * Checks the text form of time spans with a table that runs from zero through each unit to both
 * ends of the 64-bit nanosecond range.
 */
#include "platform/text/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(FormatDuration, CompactNotation) {
    struct Case {
        nanoseconds span;
        std::string text;
    };
    // Below one second a single unit is used with trailing zeros dropped, so 850250us is
    // "850.25ms". From a minute on, smaller units stay even when zero, as in "1h0m0s". The minimum
    // has no positive counterpart in 64 bits, so negating it first would overflow.
    const std::vector<Case> cases = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1us, "1\u00B5s"},
        {1500ns, "1.5\u00B5s"},
        {999999ns, "999.999\u00B5s"},
        {1ms, "1ms"},
        {1234567ns, "1.234567ms"},
        {850250us, "850.25ms"},
        {999999999ns, "999.999999ms"},
        {1s, "1s"},
        {1s + 1ns, "1.000000001s"},
        {42031700us, "42.0317s"},
        {59s, "59s"},
        {60s, "1m0s"},
        {62500ms, "1m2.5s"},
        {3600s, "1h0m0s"},
        {3605s, "1h0m5s"},
        {100h + 59min + 1ms, "100h59m0.001s"},
        {-1ns, "-1ns"},
        {-1500ms, "-1.5s"},
        {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
        {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::text::FormatDuration(c.span), c.text) << c.span.count() << "ns";
    }
}

}  // namespace
