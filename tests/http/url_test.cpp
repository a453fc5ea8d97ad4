/*
 * Checks the percent-decoding, query-parsing and escaping functions of platform::text against
 * literal inputs and results. On a malformed escape the strict decoders give std::nullopt, the
 * lenient one keeps the text, and ParseQuery drops just the pair that holds it. The tests share no
 * state, so their order doesn't matter. EXPECT_EQ continues after a mismatch and the loops stream
 * the input, so one run names each failing row.
 */
#include "platform/text/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using platform::text::QueryValues;

TEST(PathUnescape, Table) {
    // The "%00" row needs the explicit length, because a bare "\0" literal would convert to an
    // empty string. A plus stays a plus here, unlike in QueryUnescape.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", ""},
        {"plain", "plain"},
        {"a%20b", "a b"},
        {"a%2Fb", "a/b"},
        {"a%2fb", "a/b"},
        {"a+b", "a+b"},
        {"%41%42%43", "ABC"},
        {"%00", std::string(1, '\0')},
        {"%C3%BC", "\xC3\xBC"},
        {"%", std::nullopt},
        {"%4", std::nullopt},
        {"%zz", std::nullopt},
        {"a%2", std::nullopt},
        {"a%g1", std::nullopt},
        {"100%", std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(platform::text::PathUnescape(input), expected) << input;
    }
}

TEST(PathUnescapeLenient, KeepsWhatIsNoEscape) {
    // In "/add/%%41" the first '%' is followed by "%4", which is no escape, so that one character
    // is kept and decoding resumes at "%41", giving "%A".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/add/a%20b", "/add/a b"}, {"/add/100%", "/add/100%"}, {"/add/%zz", "/add/%zz"},
        {"/add/%4", "/add/%4"},     {"/add/%%41", "/add/%A"},   {"/a+b", "/a+b"},
        {"/add%2Fkey", "/add/key"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(platform::text::PathUnescapeLenient(input), expected) << input;
    }
}

TEST(QueryUnescape, PlusIsBlank) {
    EXPECT_EQ(platform::text::QueryUnescape("a+b%2Bc"), "a b+c");
    EXPECT_EQ(platform::text::QueryUnescape("+1"), " 1");
    EXPECT_EQ(platform::text::QueryUnescape("%x1"), std::nullopt);
}

TEST(ParseQuery, Table) {
    // Both '&' and ';' separate pairs, and empty pieces vanish, yet "=5" is kept under an empty
    // key. Only the first '=' splits, so "k=a=b" yields "a=b"; repeated keys collect their values
    // in order.
    const std::vector<std::pair<std::string, QueryValues>> cases = {
        {"", {}},
        {"rev=1", {{"rev", {"1"}}}},
        {"rev=1&search=name", {{"rev", {"1"}}, {"search", {"name"}}}},
        {"rev=1&rev=2", {{"rev", {"1", "2"}}}},
        {"rev=", {{"rev", {""}}}},
        {"rev", {{"rev", {""}}}},
        {"rev=1;x=2", {{"rev", {"1"}}, {"x", {"2"}}}},
        {"=5", {{"", {"5"}}}},
        {"a=1&&b=2", {{"a", {"1"}}, {"b", {"2"}}}},
        {"&;", {}},
        {"rev=+1", {{"rev", {" 1"}}}},
        {"a+b=c+d", {{"a b", {"c d"}}}},
        {"k=a%3Db", {{"k", {"a=b"}}}},
        {"k=a=b", {{"k", {"a=b"}}}},
        {"bad=%zz&good=1", {{"good", {"1"}}}},
        {"%zz=1&good=1", {{"good", {"1"}}}},
        {"REV=1", {{"REV", {"1"}}}},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(platform::text::ParseQuery(input), expected) << input;
    }
}

TEST(EscapePath, EscapesWhatCannotStandInAPath) {
    EXPECT_EQ(platform::text::EscapePath("/add/"), "/add/");
    EXPECT_EQ(platform::text::EscapePath("/a-b_c.d~e$&+,/:;=@"), "/a-b_c.d~e$&+,/:;=@");
    EXPECT_EQ(platform::text::EscapePath("/a b"), "/a%20b");
    EXPECT_EQ(platform::text::EscapePath("/a?b#c%d"), "/a%3Fb%23c%25d");
    EXPECT_EQ(platform::text::EscapePath("/x\r\ny"), "/x%0D%0Ay");
    EXPECT_EQ(platform::text::EscapePath("/\xC3\xBC"), "/%C3%BC");
}

// What it leaves as it stands means the same in a path segment and in a form-encoded value.
TEST(EscapeComponent, LeavesOnlyUnreservedBytes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"a-b_c.d~E9", "a-b_c.d~E9"},
        {"a b+c", "a%20b%2Bc"},
        {"p/q?r#s%t", "p%2Fq%3Fr%23s%25t"},
        {"&;=$,:@", "%26%3B%3D%24%2C%3A%40"},
        {"caf\xE9", "caf%E9"},
        {"\xC3\xBC", "%C3%BC"},
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(platform::text::EscapeComponent(text), escaped) << text;
        EXPECT_EQ(platform::text::PathUnescape(escaped), text) << text;
        // Form decoding agrees because a blank is written as %20 and a plus as %2B: "a%20b%2Bc"
        // holds no bare '+' to turn into a blank.
        EXPECT_EQ(platform::text::QueryUnescape(escaped), text) << text;
    }
}

TEST(FirstInvalidEscape, NamesTheFirstBadEscape) {
    // An empty result means no bad escape. In "ok%41%g1x" the valid %41 is passed over and three
    // characters are returned; at the end of the text the result is shorter, as in "%4".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", ""},        {"a%20b", ""},   {"%zz", "%zz"},
        {"ok%41%g1x", "%g1"}, {"end%4", "%4"}, {"%", "%"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(platform::text::FirstInvalidEscape(text), expected) << text;
    }
}

}  // namespace
