#include <gtest/gtest.h>

#include <string>

#include "platform/json/canonical.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace {

using platform::json::AppendString;
using platform::json::Canonicalise;

std::string escaped(std::string_view text) {
    std::string out;
    AppendString(out, text);
    return out;
}

struct Escape {
    // A std::string instead of a C string, so that a case can contain a NUL byte.
    std::string text;
    std::string written;
};

TEST(WriteString, EscapesHtmlSafe) {
    const Escape cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")"},
        {"\b\f", R"("\u0008\u000c")"},
        {std::string(1, '\0') + "\x1f", R"("\u0000\u001f")"},
        {"<a href>&", R"("\u003ca href\u003e\u0026")"},
        {"/ \x7f", "\"/ \x7f\""},
        {"\u00e9\u65e5\U0001F600", "\"\u00e9\u65e5\U0001F600\""},
        {"\u2027\u2028\u2029\u202a", "\"\u2027\\u2028\\u2029\u202a\""},
    };
    for (const auto& [text, written] : cases) {
        EXPECT_EQ(escaped(text), written) << written;
    }
}

TEST(WriteString, WritesEachInvalidByteAsReplacementEscape) {
    // The count goes by bytes, not by sequences: an encoded surrogate gives three escapes and a
    // code point above U+10FFFF gives four. A lead byte cut short costs only itself, so the
    // parenthesis after \xc3 survives.
    const Escape cases[] = {
        {"\xff", R"("\ufffd")"},
        {"a\xc3", R"("a\ufffd")"},
        {"\xc3(", R"("\ufffd(")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\x80\xe2\x82\xac", "\"\\ufffd\u20ac\""},
    };
    for (const auto& [text, written] : cases) {
        EXPECT_EQ(escaped(text), written) << written;
    }
}

struct Decoded {
    std::string input;
    std::string canonical;
};

constexpr const char* kReplacement = "\xEF\xBF\xBD";

TEST(ReadString, ReplacesInvalidUtf8AndLoneSurrogatesWithReplacementCharacter) {
    const std::string r = kReplacement;
    const Decoded cases[] = {
        {R"("\u00e9\u003c\/")", "\"\u00e9\\u003c/\""},
        {R"("\ud83d\ude00")", "\"\U0001F600\""},
        {R"("\uD83D\uDE00")", "\"\U0001F600\""},
        {R"("\uD800")", "\"" + r + "\""},
        {R"("\udc00")", "\"" + r + "\""},
        {R"("\uD800\uD800")", "\"" + r + r + "\""},
        {R"("\uDC00\uD800\uDC00")", "\"" + r + "\U00010000\""},
        {R"("\uD800x\n")", "\"" + r + "x\\n\""},
        {R"("\uD800\u0041")", "\"" + r + "A\""},
        {R"("\\uD800")", R"("\\uD800")"},
        {R"({"\uDFAA":0})", "{\"" + r + "\":0}"},
        {"\"\xff\"", "\"" + r + "\""},
        {"\"\xe6\x97\xa5\xd1\x88\xfa\"", "\"\u65e5\u0448" + r + "\""},
        {"\"\xed\xa0\x80\"", "\"" + r + r + r + "\""},
        {"[\"a\xc3\"]", "[\"a" + r + "\"]"},
    };
    for (const auto& [input, canonical] : cases) {
        const auto result = Canonicalise(input);
        ASSERT_FALSE(result.error) << input << ": " << *result.error;
        EXPECT_EQ(result.bytes, canonical) << input;
    }
}

TEST(ReadString, KeepsReplacementCharacterInDecodedValue) {
    const auto result = platform::json::ReadValue(R"(["\uDE00\u00e9", "ok\ud800"])");
    ASSERT_FALSE(result.error);
    const auto& elements = result.value.AsArray();
    EXPECT_EQ(elements[0].AsString(), std::string(kReplacement) + "\u00e9");
    EXPECT_EQ(elements[1].AsString(), std::string("ok") + kReplacement);
}

TEST(ReadString, StillRefusesBrokenEscapesAndRawControls) {
    // Tolerance for lone surrogates does not extend to a malformed escape right after one.
    for (const char* input : {R"("\uD800\u")", R"("\uD800\uZZZZ")", R"("\x")", "\"a\nb\""}) {
        EXPECT_TRUE(Canonicalise(input).error) << input;
    }
}

}  // namespace
