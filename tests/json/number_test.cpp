/*
 * Checks numbers in both directions: doubles written with the fewest digits that identify them,
 * and JSON literals rounded to the nearest double. The writing tests call the formatter directly.
 * The reading tests go through Canonicalise, so their expected texts depend on reading and writing
 * together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/json/canonical.hpp"
#include "platform/text/number.hpp"

namespace {

using platform::json::Canonicalise;
using platform::text::FormatShortest;

struct Written {
    double value;
    const char* text;
};

// Plain notation covers magnitudes from 1e-6 up to, but not including, 1e21. The nextafter cases
// sit one double below each bound: under 1e21 the number is still written out in 21 digits, under
// 1e-6 it switches to an exponent. Negative zero keeps its sign.
TEST(ShortestNumber, WritesFewestDigitsInPlainOrExponentNotation) {
    const Written cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {3.0, "3"},
        {-1.5, "-1.5"},
        {2.5, "2.5"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {12345.678, "12345.678"},
        {100.0, "100"},
        {1e20, "100000000000000000000"},
        {9007199254740992.0, "9007199254740992"},
        {123456789012345680.0, "123456789012345680"},
        {std::nextafter(1e21, 0), "999999999999999900000"},
        {1e21, "1e+21"},
        {-1e21, "-1e+21"},
        {1e100, "1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {1e-6, "0.000001"},
        {0.000001234, "0.000001234"},
        {std::nextafter(1e-6, 0), "9.999999999999997e-7"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(FormatShortest(value), text) << text;
    }
}

TEST(ShortestNumber, DigitsAndExponentOfTheFirstDigit) {
    const auto decimal = platform::text::Shortest(-1000000.99999999);
    EXPECT_TRUE(decimal.negative);
    // The digits are cut to count, which says how many of them belong to the number. Read with the
    // point after the first digit, they give 1.00000099999999 times 10 to the 6th.
    EXPECT_EQ(std::string(decimal.digits.data(), static_cast<std::size_t>(decimal.count)),
              "100000099999999");
    EXPECT_EQ(decimal.exponent, 6);
}

struct Read {
    const char* literal;
    const char* canonical;
};

// 9007199254740993 is 2^53 + 1, halfway between two doubles, so it goes to the even neighbour
// ending in 992; the tiny fraction in the next case tips it up to 994.
TEST(ReadNumber, ConvertsLiteralsWithCorrectRounding) {
    const Read cases[] = {
        {"42", "42"},
        {"1.0", "1"},
        {"2.50", "2.5"},
        {"1E21", "1e+21"},
        {"1e20", "100000000000000000000"},
        {"-0", "-0"},
        {"-0.0", "-0"},
        {"0e10", "0"},
        {"9007199254740993", "9007199254740992"},
        {"9007199254740993.0000000001", "9007199254740994"},
        {"18446744073709551617", "18446744073709552000"},
        {"2.2250738585072011e-308", "2.225073858507201e-308"},
        // Exactly halfway between 1 and the next double: ties go to even.
        {"1.00000000000000011102230246251565404236316680908203125", "1"},
        {"1.00000000000000011102230246251565404236316680908203126", "1.0000000000000002"},
        {"4.9e-324", "5e-324"},
        {"2.4703282292062328e-324", "5e-324"},
        // Below half the smallest double: rounds to zero rather than failing.
        {"2.4703282292062327e-324", "0"},
        {"-1e-400", "-0"},
        {"123e-10000000", "0"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
    };
    for (const auto& [literal, canonical] : cases) {
        const auto result = Canonicalise(literal);
        ASSERT_FALSE(result.error) << literal << ": " << *result.error;
        EXPECT_EQ(result.bytes, canonical) << literal;
    }
}

// Too large a number is an error rather than infinity, also inside an array or object.
// 1.7976931348623159e308 lies just far enough above the largest double not to round back down to
// it.
TEST(ReadNumber, RefusesNumbersBeyondTheDoubleRange) {
    for (const char* literal :
         {"1e309", "-1e309", "1.7976931348623159e308", "[1e400]", "{\"a\":123123e100000}"}) {
        const auto result = Canonicalise(literal);
        ASSERT_TRUE(result.error) << literal;
        EXPECT_EQ(*result.error, "JSON number outside the range of a double") << literal;
    }
    // This exponent does not fit in 32 bits, and it must still lead to an error rather than wrap
    // round to a small one.
    EXPECT_TRUE(Canonicalise("1e99999999999").error);
}

}  // namespace
