/*
 * Checks how the key is cut from a raw request target and when the JSON content type can still be
 * set on a response.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "essentials/injectJsonRespHeader.hpp"
#include "essentials/trimUrlKeyName.hpp"

namespace {

TEST(CutKeyFromURL, TakesTheThirdElementOfTheRawTargetUpToTheQuery) {
    // "/get/mykey?rev=2" splits at "/" into "", "get" and "mykey?rev=2"; the third is cut at "?".
    // Percent escapes stay undecoded, so "a%2Fb" remains one element.
    const struct {
        std::string_view target;
        std::string_view key;
    } cases[] = {
        {"/get/mykey?rev=2", "mykey"},
        {"/get/?rev=2", ""},
        {"/add/a/b", "a"},
        {"/add/", ""},
        {"/add", ""},
        {"/", ""},
        {"", ""},
        {"/del/my%20key", "my%20key"},
        {"/add/a%2Fb", "a%2Fb"},
        {"/add%2Fkey", ""},
        {"/add/a%26b", "a%26b"},
        {"/add/a&b", "a&b"},
        {"/get/k?search=a/b", "k"},
        {"//k", "k"},
        // The split ignores the query: a "/" inside it still separates elements.
        {"/get?x=/a/b", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(essentials::CutKeyFromURL(c.target), c.key) << c.target;
    }
}

TEST(InjectJSONTypeToHeader, ReplacesTheContentTypeBeforeTheStatusIsWritten) {
    platform::http::ResponseWriter writer;
    // Two values, so that replacing differs from adding or changing just one.
    writer.Header().Add("Content-Type", "text/html");
    writer.Header().Add("Content-Type", "text/xml");
    essentials::InjectJSONTypeToHeader(writer);
    writer.Write("{}");
    EXPECT_EQ(writer.WrittenHeader().Values("Content-Type"),
              std::vector<std::string_view>{"application/json"});

    platform::http::ResponseWriter late;
    // Writing the status fixes the headers, so the later injection does not reach the written
    // ones.
    late.WriteHeader(201);
    essentials::InjectJSONTypeToHeader(late);
    EXPECT_FALSE(late.WrittenHeader().Has("Content-Type"));
}

}  // namespace
