/*
 * Calls versionInfo::VerInfoFinalHandler directly with an in-memory request and writer and
 * compares status, content type and body. The body is matched byte for byte, so tabs, key order
 * and the absent final line feed all count.
 */
#include "versionInfo/versionInfo.hpp"

#include <gtest/gtest.h>

namespace {

TEST(VerInfoFinalHandler, RepliesWithTheIndentedVersionRecord) {
    constexpr std::string_view expected =
        "{\n"
        "\t\"program_name\": \"tessaran\",\n"
        "\t\"version\": \"1.0.0\",\n"
        "\t\"build_time\": \"2018-02-17__18:34.000\",\n"
        "\t\"autor\": \"The tessaran maintainers\",\n"
        "\t\"contact\": \"maintainers@tessaran.example\",\n"
        "\t\"infos\": \"tessaran project: a key-value document store with revision history "
        "over HTTP\"\n"
        "}";
    platform::http::Request plain("GET", "/version/");
    // The query and body must not influence the reply: both requests are held to the same expected
    // text.
    platform::http::Request withExtras("GET", "/version/?rev=1&x=2");
    withExtras.SetBody("{\"a\":1}");
    for (const platform::http::Request* request : {&plain, &withExtras}) {
        platform::http::ResponseWriter writer;
        versionInfo::VerInfoFinalHandler(writer, *request);
        EXPECT_EQ(writer.Status(), 200);
        EXPECT_EQ(writer.WrittenHeader().Get("Content-Type"), "application/json");
        EXPECT_EQ(writer.Body(), expected);
    }
}

}  // namespace
