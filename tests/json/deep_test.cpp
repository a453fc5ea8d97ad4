/*
 * Checks that deeply nested JSON is read, written and refused without deep recursion and without a
 * helper thread, and with the same results as shallow input. To see threads being started, the
 * program defines its own pthread_create, which counts each call and forwards it. The small-stack
 * helper goes through that function too, so the count is only meaningful as a difference. Inputs
 * come from nested(), and results are compared with text built the same way.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "platform/json/canonical.hpp"
#include "platform/json/document.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace {

// Atomic because threads may be started from several threads at once.
std::atomic<int> threadsStarted{0};

}  // namespace

// Counts the threads this test program starts, then hands over to the next definition (the C
// library's, or a sanitizer's), so that a reader starting a thread of its own is seen.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT finds the definition after this one in the search order; calling pthread_create by
    // name here would only call this function again. The static keeps the pointer, so the lookup
    // runs once.
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    threadsStarted.fetch_add(1);
    return next(thread, attributes, start, argument);
}

namespace {

using platform::json::Canonicalise;

// Over 10000 levels this leaves about 26 bytes per level, less than a chain of nested calls could
// live on.
constexpr std::size_t kSmallStack = 256 * 1024;
constexpr std::string_view kTooDeep = "JSON nested deeper than 10000 levels";

// Puts depth copies of open before inner and depth copies of close after it. An empty close leaves
// the text unterminated, which the truncation cases below rely on.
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

// Runs work on a thread whose stack holds far fewer frames than there are nesting levels.
void onSmallStack(void (*work)()) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, kSmallStack), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* argument) -> void* {
                      // Restores the function pointer that was passed as the void* argument. An
                      // ASSERT that fails inside work returns from work alone, so the thread still
                      // ends normally and can be joined.
                      reinterpret_cast<void (*)()>(argument)();
                      return nullptr;
                  },
                  reinterpret_cast<void*>(work)),
              0);
    ASSERT_EQ(pthread_attr_destroy(&attributes), 0);
    // Waits for the work to end, so its checks are recorded while the calling test is still
    // running.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST(DeepJson, ReadingStartsNoThread) {
    // Compared with an earlier reading rather than zero, since other tests in the same process may
    // already have started threads.
    const int before = threadsStarted.load();
    EXPECT_FALSE(Canonicalise(nested(10000, "[", "", "]")).error);
    EXPECT_FALSE(platform::json::ReadValue(nested(10000, "{\"a\":", "1", "}")).error);
    EXPECT_EQ(*Canonicalise(nested(10001, "[", "", "]")).error, kTooDeep);
    EXPECT_EQ(threadsStarted.load(), before);
}

TEST(DeepJson, TenThousandLevelsOnASmallStack) {
    onSmallStack([] {
        for (const std::string& text :
             {nested(10000, "[", "", "]"), nested(10000, "{\"a\":", "1", "}"),
              nested(5000, "[{\"k\":", "null", "}]")}) {
            const auto canonical = Canonicalise(text);
            ASSERT_FALSE(canonical.error) << *canonical.error;
            EXPECT_EQ(canonical.bytes, text);

            // The value lives until the end of the loop body, so reading, writing and destroying
            // it all happen on the small stack.
            auto read = platform::json::ReadValue(text);
            ASSERT_FALSE(read.error) << *read.error;
            platform::json::Writer writer;
            writer.Write(read.value);
            EXPECT_EQ(writer.Text(), text);
        }
        for (const std::string& text :
             {nested(10001, "[", "", "]"), nested(10001, "{\"a\":", "1", "}"),
              std::string(1000000, '[')}) {
            // Refusal is tried here as well, because giving up at level 10001 has to release what
            // was built so far on the same small stack.
            const auto refused = Canonicalise(text);
            ASSERT_TRUE(refused.error);
            EXPECT_EQ(*refused.error, kTooDeep);
        }
    });
}

// A deep input is read by other means than a shallow one: both must agree on every value and
// every fault. Each inner text is read once inside one array and once inside 200.
TEST(DeepJson, DeepAndShallowInputsReadAlike) {
    constexpr std::size_t kDeep = 200;
    const std::string inners[] = {
        "",
        R"( 1 , "x" , null , true , false , -0 , 2.50 , 1e20 , 12345678901234567890 )",
        R"({"b":1,"a":[2,{"d":3,"c":4}],"b":5})",
        R"({ "a" : { } , "" : [ ] })",
        R"("\ud800 lone", "a\"b\\", "\u00e9\ud83d\ude00")",
        "\"\xff bad byte\"",
        "1e400",
        "123e-10000000",
        "1,]",
        "1 2",
        "01",
        "-",
        "tru",
        "nul",
        "1true",
        R"({"a" 1})",
        R"({"a":1,})",
        R"({1:2})",
        R"({"a":1}})",
        R"({"a",1})",
        "'a'",
        "\"unterminated",
        "[1,",
        "{\"a\":",
        "/*c*/1",
    };
    for (const std::string& inner : inners) {
        const auto shallow = Canonicalise(std::string("[").append(inner).append("]"));
        const auto deep = Canonicalise(nested(kDeep, "[", inner, "]"));
        // Compares the errors themselves, so a fault must give the same text at both depths, and
        // an input accepted at one depth must be accepted at the other.
        ASSERT_EQ(deep.error, shallow.error) << inner;
        if (!shallow.error) {
            // The shallow bytes already include one pair of brackets, so 199 more pairs make up
            // the 200 of the deep input.
            EXPECT_EQ(deep.bytes, nested(kDeep - 1, "[", shallow.bytes, "]")) << inner;
        }
    }
}

TEST(DeepJson, DeepInputEndsAtItsValue) {
    for (const std::string_view rest : {"", " ", " \n\t\r", " x", "]", ",1"}) {
        const std::string value = nested(300, "[", "", "]");
        // Keeps only the blanks that lead rest, cutting at the first of the characters x ] , 1.
        // The value is 600 bytes long, so " x" gives 601, "]" gives 600 and four blanks give 604.
        // Without a match, substr takes the whole of rest.
        const std::string spaced = value + std::string(rest.substr(0, rest.find_first_of("x],1")));
        platform::json::Document document;
        ASSERT_FALSE(document.Read(value + std::string(rest))) << rest;
        EXPECT_EQ(document.Consumed(), spaced.size()) << rest;
    }
    // The input breaks off after an opening bracket, after a colon, after a comma and after a name
    // that lacks its colon.
    for (const std::string& truncated :
         {nested(300, "[", "", ""), nested(300, "{\"a\":", "", ""), nested(300, "[", "1", "") + ",",
          nested(300, "{\"a\":", "", "") + "{\"a\""}) {
        EXPECT_EQ(*Canonicalise(truncated).error, "unexpected end of JSON input");
    }
}

}  // namespace
