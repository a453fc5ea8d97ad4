// The feed benchmark's reading of replies and events: a figure it prints is only as good as these.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "peers.hpp"
#include "response_reader.hpp"

namespace {

// Checks how the benchmark reads HTTP replies, finds its own keys in the watch events of both
// peers, and writes its requests. ResponseReader is fed raw bytes and passes body pieces to a
// callback, keeping status, completeness and error for the caller to ask for; ScanLine takes one
// line of such a body and reports the sequence numbers in it. The cases are tables, so a new reply
// shape or event needs just another entry.
struct readCase {
    const char* name;
    std::string bytes;
    int status;
    std::string body;
    bool complete;
};

// Sizes in the chunked case are hexadecimal: "5" brings "hello" and "A" the ten bytes of ",
// streams" with its newline. The last two cases have no end in their bytes, so their body is
// delivered but they do not count as complete.
const std::vector<readCase>& readCases() {
    static const std::vector<readCase> cases = {
        {"sized", "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello", 201, "hello", true},
        {"empty sized", "HTTP/1.1 204 No Content\r\ncontent-length: 0\r\n\r\n", 204, "", true},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\nA\r\n, "
         "streams\n\r\n0\r\nX-T: 1\r\n\r\n",
         200, "hello, streams\n", true},
        {"open chunked stream", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n",
         200, "abc", false},
        {"until close",
         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\nid: 1\n\n",
         200, "id: 1\n\n", false},
    };
    return cases;
}

// Every case read whole and split at every byte: the network may cut anywhere.
TEST(ResponseReader, ReadsHeadAndBodyHoweverTheBytesAreCut) {
    for (const auto& c : readCases()) {
        // Both ends are included: at cut 0 the first piece is empty and at the full size the
        // second is, so feeding nothing must succeed as well.
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            std::string body;
            // A new reader and body for each cut, so that no state carries over from the one
            // before.
            feedbench::ResponseReader reader(
                [&body](std::string_view piece) { body.append(piece); });
            ASSERT_TRUE(reader.Feed(std::string_view(c.bytes).substr(0, cut)))
                << c.name << " cut " << cut;
            ASSERT_TRUE(reader.Feed(std::string_view(c.bytes).substr(cut)))
                << c.name << " cut " << cut;
            EXPECT_EQ(reader.Status(), c.status) << c.name;
            EXPECT_EQ(body, c.body) << c.name << " cut " << cut;
            EXPECT_EQ(reader.Complete(), c.complete) << c.name;
        }
    }
}

// After an error the reader is reset before it is used again; Reset clears a failure in the head
// as well as one in the middle of a chunked body.
TEST(ResponseReader, RefusesWhatIsNoResponseAndReadsTheNextAfterReset) {
    std::string body;
    feedbench::ResponseReader reader([&body](std::string_view piece) { body.append(piece); });
    EXPECT_FALSE(reader.Feed("garbage\r\n\r\n"));
    EXPECT_EQ(reader.Error(), "malformed status line: garbage");
    reader.Reset();
    EXPECT_FALSE(reader.Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
    // The size line is quoted up to its newline, so the carriage return is still part of the
    // message.
    EXPECT_EQ(reader.Error(), "malformed chunk size: zz\r");
    reader.Reset();
    ASSERT_TRUE(reader.Feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    EXPECT_TRUE(reader.Complete());
    // A complete response takes no more bytes without a Reset, so a surplus byte is reported and
    // not taken for the start of another reply.
    EXPECT_FALSE(reader.Feed("x"));
    EXPECT_EQ(reader.Error(), "bytes after the end of a response");
}

// One line of a peer's stream and what must be read from it: sequence numbers in the order of
// their events, and whether the line confirms the watch or reports an overflow.
struct scanCase {
    const char* name;
    feedbench::Peer peer;
    std::string line;
    std::vector<std::uint64_t> sequences;
    bool created;
    bool overflow;
};

TEST(ScanLine, FindsOurKeysInTheEventsOfEachPeer) {
    using feedbench::Peer;
    // base64("feed_12") = ZmVlZF8xMg==, base64("feed_7") = ZmVlZF83, base64("other_1") =
    // b3RoZXJfMQ==
    const std::vector<scanCase> cases = {
        {"etcd created",
         Peer::etcd,
         R"({"result":{"header":{"revision":"1"},"created":true}})",
         {},
         true,
         false},
        {"etcd two events and a foreign key",
         Peer::etcd,
         R"({"result":{"header":{},"events":[{"kv":{"key":"ZmVlZF8xMg==","value":"eA=="}},)"
         R"({"kv":{"key":"b3RoZXJfMQ=="}},{"kv":{"key":"ZmVlZF83"}}]}})",
         {12, 7},
         false,
         false},
        {"tessaran data",
         Peer::tessaran,
         R"(data: {"position":"0123456789abcdef-4","kind":"append","key":"feed_12","revision":0})",
         {12},
         false,
         false},
        {"tessaran id line", Peer::tessaran, "id: 0123456789abcdef-4", {}, false, false},
        {"tessaran prefix but no number",
         Peer::tessaran,
         R"(data: {"kind":"clear","key":"feed_12x"})",
         {},
         false,
         false},
        {"tessaran overflow", Peer::tessaran, "event: overflow", {}, false, true},
    };
    for (const auto& c : cases) {
        feedbench::Target target;
        target.peer = c.peer;
        target.prefix = "feed_";
        std::vector<std::uint64_t> seen;
        // The callback runs once per number found, so `seen` also checks order and repeats.
        const auto facts =
            feedbench::ScanLine(target, c.line, [&seen](std::uint64_t n) { seen.push_back(n); });
        EXPECT_EQ(seen, c.sequences) << c.name;
        EXPECT_EQ(facts.created, c.created) << c.name;
        EXPECT_EQ(facts.overflow, c.overflow) << c.name;
    }
}

TEST(Requests, CarryTheKeyOfTheSequenceAndTheWatchOfThePrefix) {
    feedbench::Target target;
    target.prefix = "feed_";
    // Resuming is part of the watch: the position goes into the request as the since parameter.
    target.since = "0123456789abcdef-9";
    EXPECT_EQ(feedbench::WatchRequest(target),
              "GET /changes?prefix=feed_&since=0123456789abcdef-9 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "Accept: text/event-stream\r\n\r\n");
    EXPECT_TRUE(feedbench::WriteRequest(target, 42).starts_with("POST /add/feed_42 HTTP/1.1\r\n"));
    // The same target, prefix and sequence now give etcd's form of both requests: JSON with base64
    // keys in place of a path.
    target.peer = feedbench::Peer::etcd;
    const std::string watch = feedbench::WatchRequest(target);
    // The range of every key under "feed_" ends before "feed`".
    EXPECT_TRUE(watch.ends_with(R"({"create_request":{"key":"ZmVlZF8=","range_end":"ZmVlZGA="}})"))
        << watch;
    EXPECT_NE(feedbench::WriteRequest(target, 42).find(R"("key":"ZmVlZF80Mg==")"),
              std::string::npos);
}

}  // namespace
