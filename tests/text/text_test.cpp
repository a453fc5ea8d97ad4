/*
 * Pins down the text helpers by tables of input and expected output: integer parsing, Latin-1
 * conversion, quoting and UTF-8 decoding. The parsers and the decoder signal refusal by an empty
 * optional, while conversion and quoting yield a string for each input here, even for malformed
 * bytes.
 */
#include "platform/text/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(ParseInt32, Table) {
    // An empty optional means refused. The whole input has to be a number: one optional sign, then
    // ASCII digits, with no blanks around them. The minimum is written as a subtraction because
    // 2147483648 does not fit a 32-bit int.
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
        {"0", 0},
        {"+42", 42},
        {"-42", -42},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", {}},
        {"-2147483649", {}},
        {"", {}},
        {"+", {}},
        {"-", {}},
        {"+-1", {}},
        {"-+1", {}},
        {" 1", {}},
        {"1 ", {}},
        {"4.5", {}},
        {"0x10", {}},
        {"1_0", {}},
        {"1e3", {}},
        {"\xd9\xa3", {}},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(platform::text::ParseInt32(input), expected) << "'" << input << "'";
    }
}

TEST(Latin1ToUtf8, EveryByteBecomesItsCharacter) {
    EXPECT_EQ(platform::text::Latin1ToUtf8("plain ascii"), "plain ascii");
    EXPECT_EQ(platform::text::Latin1ToUtf8("\xFC"), "\xC3\xBC");
    // Input that already is UTF-8 is not recognised as such: each of its two bytes is encoded
    // again, giving four.
    EXPECT_EQ(platform::text::Latin1ToUtf8("\xC3\xBC"), "\xC3\x83\xC2\xBC");
    // The explicit lengths keep the leading zero byte, at which a plain literal would end.
    EXPECT_EQ(platform::text::Latin1ToUtf8(std::string("\x00\x80\xFF", 3)),
              std::string("\x00\xC2\x80\xC3\xBF", 5));
}

TEST(Quote, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
        {"\a\b\f\v", R"("\a\b\f\v")"},
        {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
        {"gr\xC3\xBC\xC3\x9F", "\"gr\xC3\xBC\xC3\x9F\""},
        {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
        {"\xC2\x85", R"("\u0085")"},
        {"\xE2\x80\xA8", R"("\u2028")"},
        {"\xFF", R"("\xff")"},
        {"\xC3", R"("\xc3")"},
        {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(platform::text::Quote(input), expected);
    }
}

TEST(DecodeUtf8, RefusesOverlongAndSurrogates) {
    // The refused inputs are, in order, a two-byte form of "/", the surrogate U+D800 and U+110000,
    // which is just past the last code point.
    EXPECT_FALSE(platform::text::DecodeUtf8("\xC0\xAF"));
    EXPECT_FALSE(platform::text::DecodeUtf8("\xED\xA0\x80"));
    EXPECT_FALSE(platform::text::DecodeUtf8("\xF4\x90\x80\x80"));
    const auto euro = platform::text::DecodeUtf8("\xE2\x82\xAC!");
    // The next lines dereference the result, so the test has to stop here if it is empty.
    ASSERT_TRUE(euro);
    EXPECT_EQ(euro->value, U'\u20AC');
    EXPECT_EQ(euro->length, 3u);
}

TEST(ParseInt64, SameRulesWithinSixtyFourBits) {
    using platform::text::ParseInt64;
    EXPECT_EQ(ParseInt64("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(ParseInt64("+0012"), 12);
    // The first value is INT64_MAX plus one, which must be refused and not wrap round.
    for (const char* refused : {"9223372036854775808", "+-1", "", "1.0", "0x1", " 1"}) {
        EXPECT_FALSE(ParseInt64(refused)) << refused;
    }
}

}  // namespace
