/*
 * Runs raw HTTP bytes through ParseRequests and checks both the requests it reports and the
 * refusal code it returns. parse() gathers the callback's requests into plain values, so a whole
 * stream can be compared in one step. The tests repeat each stream with several arrival values,
 * and the outcome has to be the same for each.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/detail/request_parser.hpp"

namespace {

using platform::http::detail::ParseRequests;

struct Seen {
    std::string method;
    std::string target;
    std::string body;
    friend bool operator==(const Seen&, const Seen&) = default;
};

struct Parsed {
    std::vector<Seen> requests;
    unsigned refusal = 0;
};

Parsed parse(const std::string& bytes, std::size_t arrival) {
    Parsed parsed;
    // Copies the three parts into owned strings, so the result stays valid after the callback has
    // returned.
    parsed.refusal = ParseRequests(bytes, arrival, [&parsed](const platform::http::Request& r) {
        parsed.requests.push_back(
            {std::string(r.Method()), std::string(r.Target()), std::string(r.Body())});
    });
    return parsed;
}

TEST(ParseRequests, PipelinedRequestsAreTheSameHoweverTheBytesArrive) {
    const std::string bytes =
        "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
        "PUT /b HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\n{\"a\":1}"
        "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n"
        "GET /incomplete HTTP/1.1\r\nHost:";
    // The chunks "abc" and "de" join to "abcde" and the extension x=y is dropped. The unfinished
    // last request is neither reported nor refused.
    const std::vector<Seen> expected = {
        {"GET", "/a?x=1", ""}, {"PUT", "/b", "{\"a\":1}"}, {"POST", "/c", "abcde"}};
    for (const std::size_t arrival :
         {std::size_t{0}, std::size_t{1}, std::size_t{5}, bytes.size()}) {
        const Parsed parsed = parse(bytes, arrival);
        EXPECT_EQ(parsed.requests, expected) << arrival;
        EXPECT_EQ(parsed.refusal, 0u) << arrival;
    }
}

TEST(ParseRequests, RefusalsEndTheStream) {
    struct Case {
        std::string bytes;
        unsigned refusal;
    };
    // The last two cases differ only in the closing blank line: an oversized header is refused
    // even before its end has been seen.
    const std::vector<Case> cases = {
        {"POST / HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400},
        {"HTTP/1.1 200 OK\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX: " + std::string(1024 * 1024, 'a') + "\r\n\r\n", 431},
        {"GET / HTTP/1.1\r\nX: " + std::string(1024 * 1024, 'a'), 431},
    };
    for (const Case& c : cases) {
        for (const std::size_t arrival : {std::size_t{3}, c.bytes.size()}) {
            const Parsed first = parse("GET /ok HTTP/1.1\r\n\r\n" + c.bytes, arrival);
            // Exactly one request means the good one was delivered before the refusal and the bad
            // one was not.
            ASSERT_EQ(first.requests.size(), 1u) << c.bytes.substr(0, 60);
            EXPECT_EQ(first.refusal, c.refusal) << c.bytes.substr(0, 60) << " " << arrival;
        }
    }
}

}  // namespace
