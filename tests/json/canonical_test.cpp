/*
 * Checks how JSON text is brought into canonical form, how much input one value takes up, which
 * error texts come back, and how a member is looked up in canonical bytes. Most cases go through
 * Canonicalise, whose result carries the bytes, the kind, the consumed length and an error. The
 * depth tests build their input with nested() and use a thread with a small stack to show that
 * nesting does not cost call frames. The lookup test feeds the output of Canonicalise into
 * FindMember.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <optional>
#include <string>

#include "platform/json/canonical.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace {

using platform::json::Canonicalise;
using platform::json::FindMember;
using platform::json::Kind;

struct Case {
    std::string input;
    std::string canonical;
};

TEST(Canonicalise, SortsMembersByBytesAtEveryLevelAndKeepsLastOfAName) {
    const Case cases[] = {
        {R"({"b":1,"a":2.50})", R"({"a":2.5,"b":1})"},
        {R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":2},"b":3})",
         R"({"a":{"c":2,"d":[{"y":2,"z":1}]},"b":3})"},
        {R"({"a":1,"a":{"x":1},"a":[2]})", R"({"a":[2]})"},
        {"{\"\u00e9\":1,\"z\":2,\"Z\":3,\"_\":4,\"\":5}",
         "{\"\":5,\"Z\":3,\"_\":4,\"z\":2,\"\u00e9\":1}"},
        // Order follows the names' bytes, not their escaped spelling.
        {R"({"=":3,"<":1,";":2})", R"({";":2,"\u003c":1,"=":3})"},
        {" {\n\t\"k\" : [ true , false , null , \"s\" , -1.5e3 , {} , [] ] }",
         R"({"k":[true,false,null,"s",-1500,{},[]]})"},
    };
    for (const auto& [input, canonical] : cases) {
        const auto result = Canonicalise(input);
        // The error is dereferenced only when the assertion fails, because gtest evaluates the
        // streamed message only then. ASSERT also leaves the test before the bytes of a failed
        // result are compared.
        ASSERT_FALSE(result.error) << input << ": " << *result.error;
        EXPECT_EQ(result.bytes, canonical) << input;
        EXPECT_EQ(result.kind, Kind::kObject);
    }
}

struct OneValue {
    std::string input;
    std::string canonical;
    Kind kind;
    // Bytes taken from the input, counting blanks before the value and directly after it. For "
    // {"a":1}\n {" that is 2 + 7 + 2 = 11, which leaves the second brace unread.
    std::size_t consumed;
};

// A caller can continue at the consumed offset, so whatever follows the value is no error here. A
// number ends at the first character that cannot continue it, and a comment does not count as
// blank space.
TEST(Canonicalise, ReadsOneValueAndLeavesTheRestUnread) {
    const OneValue cases[] = {
        {"{} trailing", "{}", Kind::kObject, 3},
        {"[1]x", "[1]", Kind::kArray, 3},
        {"123abc", "123", Kind::kNumber, 3},
        {"null null", "null", Kind::kNull, 5},
        {"\"a\"\"b\"", "\"a\"", Kind::kString, 3},
        {"true,", "true", Kind::kBool, 4},
        {"  {\"a\":1}\n {", "{\"a\":1}", Kind::kObject, 11},
        {"{\"a\":1}/*comment*/", "{\"a\":1}", Kind::kObject, 7},
    };
    for (const auto& [input, canonical, kind, consumed] : cases) {
        const auto result = Canonicalise(input);
        ASSERT_FALSE(result.error) << input << ": " << *result.error;
        EXPECT_EQ(result.bytes, canonical) << input;
        EXPECT_EQ(result.kind, kind) << input;
        EXPECT_EQ(result.consumed, consumed) << input;
    }
}

// Input of length zero has its own text, while blanks alone count as a premature end. Input that
// stops too early is told apart from input with a wrong character in it.
TEST(Canonicalise, ReportsErrorsAsTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "empty JSON input"},
        {"  \n", "unexpected end of JSON input"},
        {"[1,", "unexpected end of JSON input"},
        {"{\"a\":", "unexpected end of JSON input"},
        {"{\"a\" 1}", "invalid JSON: syntax error"},
        {"[1,]", "invalid JSON: syntax error"},
        {"'a'", "invalid JSON: syntax error"},
    };
    for (const auto& [input, error] : cases) {
        const auto result = Canonicalise(input);
        ASSERT_TRUE(result.error) << input;
        EXPECT_EQ(*result.error, error) << input;
    }
}

// Repeats open and close depth times around inner: nested(2, "[", "1", "]") gives "[[1]]". An
// opening text such as "[{"k":" adds two levels per round, so 5000 rounds make 10000 levels.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += open;
    }
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) {
        text += close;
    }
    return text;
}

// The accepted inputs hold no blanks and one member per object, so they are already canonical and
// must come back unchanged.
TEST(Canonicalise, AcceptsTenThousandLevelsAndRefusesMore) {
    const std::string arrays = nested(10000, "[", "", "]");
    const auto accepted = Canonicalise(arrays);
    ASSERT_FALSE(accepted.error) << *accepted.error;
    EXPECT_EQ(accepted.bytes, arrays);

    const std::string objects = nested(10000, "{\"a\":", "1", "}");
    const auto objectsAccepted = Canonicalise(objects);
    ASSERT_FALSE(objectsAccepted.error) << *objectsAccepted.error;
    EXPECT_EQ(objectsAccepted.bytes, objects);

    // The million open brackets are also unterminated. Expecting the depth error shows that
    // reading stops at the limit instead of running on to the end of the input.
    for (const std::string& input :
         {nested(10001, "[", "", "]"), nested(10001, "{\"a\":", "1", "}"),
          std::string(1000000, '[')}) {
        const auto refused = Canonicalise(input);
        ASSERT_TRUE(refused.error);
        EXPECT_EQ(*refused.error, "JSON nested deeper than 10000 levels");
    }
}

// Runs work on a thread with a stack far too small for one frame per nesting level.
void onSmallStack(void (*work)()) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // Spread over 10000 levels, 512 KiB leaves about 52 bytes for each, too little for a recursive
    // call per level.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 512 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* argument) -> void* {
                      // The function pointer travels through the void* argument, which POSIX
                      // systems allow. This is why work is a plain function pointer and the
                      // lambdas passed in may capture nothing.
                      reinterpret_cast<void (*)()>(argument)();
                      return nullptr;
                  },
                  reinterpret_cast<void*>(work)),
              0);
    // The attributes are needed only for creating the thread, so they can go before the join.
    ASSERT_EQ(pthread_attr_destroy(&attributes), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST(Canonicalise, DeepInputDoesNotDependOnTheCallersStack) {
    onSmallStack([] {
        const std::string arrays = nested(10000, "[", "", "]");
        EXPECT_EQ(Canonicalise(arrays).bytes, arrays);
        // The value read is also destroyed on this thread, so freeing 10000 levels must manage
        // without deep recursion as well.
        const auto read = platform::json::ReadValue(nested(5000, "[{\"k\":", "1", "}]"));
        EXPECT_FALSE(read.error);
        EXPECT_EQ(*Canonicalise(std::string(1000000, '[')).error,
                  "JSON nested deeper than 10000 levels");
    });
}

TEST(Canonicalise, DeepestValueReadsAndWritesBack) {
    const std::string text = nested(5000, "[{\"k\":", "1", "}]");
    const auto read = platform::json::ReadValue(text);
    ASSERT_FALSE(read.error) << *read.error;
    platform::json::Writer writer;
    writer.Write(read.value);
    EXPECT_EQ(writer.Text(), text);
}

TEST(FindMember, ReturnsTheEncodedValueOfOneTopLevelMember) {
    const auto stored = Canonicalise(
        R"({"a":{"x":[1,"}"]},"b":null,"bs":"\\","c":"q\"uo,te","d<":1,"é":[],"":{"b":2},"z":false})");
    ASSERT_FALSE(stored.error);
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"a", R"({"x":[1,"}"]})"}, {"b", "null"},       {"bs", R"("\\")"},
        {"c", R"("q\"uo,te")"},    {"d<", "1"},         {"é", "[]"},
        {"", R"({"b":2})"},        {"z", "false"},      {"x", std::nullopt},
        {"A", std::nullopt},       {"d", std::nullopt}, {"\xff", std::nullopt},
    };
    for (const auto& [name, value] : cases) {
        const auto found = FindMember(stored.bytes, name);
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, value) << name;
    }
    // Other kinds of value and the empty object yield nothing, and the object inside the array is
    // not searched.
    for (const char* notObject : {"null", "[{\"a\":1}]", "\"a\"", "{}"}) {
        EXPECT_FALSE(FindMember(notObject, "a")) << notObject;
    }
}

}  // namespace
