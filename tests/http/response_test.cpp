/*
 * Checks the reply and request value types without a network. A ResponseWriter keeps a live header
 * and a written one, and the writer tests follow when the first is frozen into the second and what
 * later calls can still change. The remaining tests cover content type detection, the header map,
 * and how a request splits its raw target into path, query and origin form.
 */
#include "platform/http/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/header.hpp"
#include "platform/http/request.hpp"

namespace {

namespace http = platform::http;

TEST(ResponseWriter, FirstWriteImpliesOkAndHeadersFreezeWithTheStatus) {
    http::ResponseWriter writer;
    writer.Header().Set("X-Before", "1");
    // With no status set, this write fixes 200 and freezes the header, so the changes below reach
    // only the live header.
    writer.Write("{\"a\":1}");
    writer.Header().Set("X-After", "2");
    writer.Header().Set("Content-Type", "application/json");
    writer.WriteHeader(500);
    writer.Write(" more");
    writer.Finish();
    EXPECT_EQ(writer.Status(), 200);
    EXPECT_EQ(writer.Body(), "{\"a\":1} more");
    EXPECT_EQ(writer.WrittenHeader().Get("X-Before"), "1");
    EXPECT_FALSE(writer.WrittenHeader().Has("X-After"));
    // The type was detected from the body because none was set at the first write; JSON text
    // counts as plain text.
    EXPECT_EQ(writer.WrittenHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(writer.Header().Get("X-After"), "2");
}

TEST(ResponseWriter, ExplicitStatusAndSecondStatusIgnored) {
    http::ResponseWriter writer;
    writer.Header().Set("Content-Type", "application/json");
    writer.WriteHeader(201);
    writer.WriteHeader(404);
    writer.Write("{}");
    writer.Finish();
    EXPECT_EQ(writer.Status(), 201);
    EXPECT_EQ(writer.WrittenHeader().Get("Content-Type"), "application/json");
}

TEST(ResponseWriter, NothingWrittenIsEmptyOk) {
    http::ResponseWriter writer;
    writer.Finish();
    EXPECT_EQ(writer.Status(), 200);
    EXPECT_EQ(writer.Body(), "");
    // Without a body there is nothing to detect a type from, so no Content-Type is added.
    EXPECT_FALSE(writer.WrittenHeader().Has("Content-Type"));
}

TEST(ResponseWriter, StatusRules) {
    http::ResponseWriter writer;
    EXPECT_THROW(writer.WriteHeader(99), std::invalid_argument);
    EXPECT_THROW(writer.WriteHeader(1000), std::invalid_argument);
    // An informational status is accepted but not recorded: Status() stays 0, so the 204 that
    // follows still counts as the first one.
    writer.WriteHeader(100);
    EXPECT_EQ(writer.Status(), 0);
    writer.WriteHeader(204);
    // A 204 reply has no body, so these bytes are discarded and no type is detected.
    writer.Write("dropped");
    writer.Finish();
    EXPECT_EQ(writer.Status(), 204);
    EXPECT_EQ(writer.Body(), "");
    EXPECT_FALSE(writer.WrittenHeader().Has("Content-Type"));
}

TEST(ResponseWriter, ClearStartsAFreshReply) {
    http::ResponseWriter writer;
    writer.Header().Set("X-A", "1");
    writer.WriteHeader(400);
    writer.Write("x");
    writer.Clear();
    EXPECT_EQ(writer.Status(), 0);
    EXPECT_EQ(writer.Body(), "");
    EXPECT_EQ(writer.Header().Size(), 0U);
    EXPECT_EQ(writer.WrittenHeader().Size(), 0U);
}

TEST(DetectContentType, TextUnlessBinaryBytes) {
    // Bytes such as 0x00, 0x01, 0x0B and 0x1F make a body binary, while tab, CR, LF, 0x0C, 0x1B
    // and even invalid UTF-8 remain text. The last case puts 0x01 at index 512, just past the 512
    // bytes examined, so it is still text. The case with a NUL passes its length, as the literal
    // would otherwise end at "a".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"status_code\":405}", "text/plain; charset=utf-8"},
        {"line\r\n\ttab\x0C\x1B", "text/plain; charset=utf-8"},
        {"gr\xC3\xBC\xC3\x9F", "text/plain; charset=utf-8"},
        {"\xFF\xFE", "text/plain; charset=utf-8"},
        {std::string("a\0b", 3), "application/octet-stream"},
        {"a\x01", "application/octet-stream"},
        {"a\x0B", "application/octet-stream"},
        {"a\x1F", "application/octet-stream"},
        {std::string(512, 'a') + '\x01', "text/plain; charset=utf-8"},
    };
    for (const auto& [body, expected] : cases) {
        EXPECT_EQ(http::DetectContentType(body), expected);
    }
}

TEST(HeaderMap, CaseInsensitiveWithSeveralValues) {
    http::HeaderMap header;
    header.Add("Accept", "a");
    header.Add("accept", "b");
    header.Set("Content-Type", "x");
    // Get returns the first of several values; Values returns them in the order they were added.
    EXPECT_EQ(header.Get("ACCEPT"), "a");
    EXPECT_EQ(header.Values("Accept"), (std::vector<std::string_view>{"a", "b"}));
    header.Set("CONTENT-TYPE", "y");
    EXPECT_EQ(header.Values("content-type"), (std::vector<std::string_view>{"y"}));
    header.Del("accept");
    EXPECT_FALSE(header.Has("Accept"));
    EXPECT_EQ(header.Get("Missing"), "");
    ASSERT_EQ(header.Size(), 1U);
    // Set replaced the value and also took over the spelling of the latest call.
    EXPECT_EQ(header.At(0).name, "CONTENT-TYPE");
    EXPECT_EQ(header.At(0).value, "y");
}

TEST(Request, DerivesPathAndQueryFromTheRawTarget) {
    // In the path %2F decodes to a slash and the invalid %zz stays as written. In the query a plus
    // sign becomes a blank, and the pair with the invalid %z is left out altogether.
    const http::Request request("GET", "/get/a%2Fb%zz?rev=+1&search=na%20me&bad=%z");
    EXPECT_EQ(request.Target(), "/get/a%2Fb%zz?rev=+1&search=na%20me&bad=%z");
    EXPECT_EQ(request.Path(), "/get/a/b%zz");
    EXPECT_EQ(request.RawQuery(), "rev=+1&search=na%20me&bad=%z");
    const platform::text::QueryValues expected = {{"rev", {" 1"}}, {"search", {"na me"}}};
    EXPECT_EQ(request.Query(), expected);

    const http::Request bare("GET", "/tree/?");
    EXPECT_EQ(bare.Path(), "/tree/");
    EXPECT_EQ(bare.RawQuery(), "");
    EXPECT_TRUE(bare.Query().empty());

    const http::Request absolute("GET", "http://example.com:8080/add/k?x=1");
    EXPECT_EQ(absolute.Path(), "/add/k");
    EXPECT_EQ(absolute.RawQuery(), "x=1");
    // An absolute target without a path yields the root path.
    EXPECT_EQ(http::Request("GET", "http://example.com").Path(), "/");
}

TEST(Request, OriginTargetIsThePathAndQueryOfAnAbsoluteFormTarget) {
    const struct {
        std::string target;
        std::string origin;
    } cases[] = {
        {"/add/k?rev=1", "/add/k?rev=1"},
        {"/add/k?u=http://h/x", "/add/k?u=http://h/x"},
        {"*", "*"},
        {"http://127.0.0.1:8080/add/newkey", "/add/newkey"},
        {"HTTP://h/get/k?rev=1", "/get/k?rev=1"},
        {"http://h", "/"},
        {"http://h?rev=1", "/?rev=1"},
    };
    for (const auto& c : cases) {
        http::Request request("POST", c.target);
        EXPECT_EQ(request.Target(), c.target);
        EXPECT_EQ(request.OriginTarget(), c.origin) << c.target;
        // The origin form has to follow the new target and not keep a result from the old one.
        request.SetTarget("/plain");
        EXPECT_EQ(request.OriginTarget(), "/plain") << c.target;
    }
}

}  // namespace
