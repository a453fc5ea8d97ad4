// The body limit of the server: a body over it is refused with 413 before it is read in, and
// the connection closes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/http/server.hpp"
#include "tests/http/loopback_client.hpp"

namespace {

namespace http = platform::http;
using httpTest::LoopbackClient;
using namespace std::chrono_literals;

constexpr std::uint64_t kLimit = 100;

// Runs a server on a free loopback port in its own thread, counts the requests that reach the
// handler and answers each with its body's size. served_ is declared before server_ because the
// handler uses it: it is built earlier and destroyed later.
class LimitedServer {
  public:
    explicit LimitedServer(http::Handler tooLarge = {})
        : server_({.addr = "127.0.0.1:0",
                   .handler =
                       [this](http::ResponseWriter& writer, const http::Request& request) {
                           ++served_;
                           writer.Write(std::to_string(request.Body().size()));
                       },
                   .maxBodyBytes = kLimit,
                   .bodyTooLarge = std::move(tooLarge)}) {
        // Listen comes before the thread starts, so Port() is settled once the constructor ends.
        EXPECT_FALSE(server_.Listen());
        serving_ = std::thread([this] { static_cast<void>(server_.Serve()); });
    }
    ~LimitedServer() {
        // Close has to come first: it lets Serve return, and join waits for exactly that.
        server_.Close();
        serving_.join();
    }

    std::uint16_t Port() const { return server_.Port(); }
    int Served() const { return served_.load(); }

  private:
    std::atomic<int> served_ = 0;
    http::Server server_;
    std::thread serving_;
};

// framing holds whole header lines, each with its own line end; the one added after it forms the
// empty line that closes the header.
std::string post(std::string_view framing, std::string_view body) {
    return "POST /p HTTP/1.1\r\nHost: t\r\n" + std::string(framing) + "\r\n" + std::string(body);
}

// One chunk and the closing zero chunk. Chunk sizes are hexadecimal, so 100 bytes are announced as
// 64 and 101 as 65.
std::string chunked(std::size_t size) {
    return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", size, std::string(size, 'c'));
}

// The limit is inclusive: exactly 100 bytes pass in both framings. Both requests use one client,
// so the first reply must leave the connection open.
TEST(BodyLimit, BodiesUpToTheLimitAreServedOnAKeptConnection) {
    LimitedServer server;
    LoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(post("Content-Length: 100\r\n", std::string(100, 'b'))));
    auto reply = client.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "100");
    ASSERT_TRUE(client.Send(post("Transfer-Encoding: chunked\r\n", chunked(100))));
    reply = client.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "100");
}

TEST(BodyLimit, OverTheLimitIs413AndTheConnectionCloses) {
    struct Case {
        const char* name;
        std::string request;
    };
    // The declared length is refused at the header, before any of the body is sent.
    const Case cases[] = {
        {"declared", post("Content-Length: 101\r\n", "")},
        {"declared huge", post("Content-Length: 99999999999\r\n", "")},
        {"expecting continue", post("Content-Length: 101\r\nExpect: 100-continue\r\n", "")},
        {"chunked", post("Transfer-Encoding: chunked\r\n", chunked(101))},
        {"chunked in pieces",
         post("Transfer-Encoding: chunked\r\n", "40\r\n" + std::string(64, 'c') + "\r\n40\r\n" +
                                                    std::string(64, 'c') + "\r\n0\r\n\r\n")},
    };
    // The row in pieces sends two chunks of hexadecimal 40, which is 64 bytes each; neither
    // exceeds 100 but their sum, 128, does, so the limit has to apply to the running total.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LimitedServer server;
        LoopbackClient client(server.Port());
        ASSERT_TRUE(client.Send(c.request));
        const auto reply = client.ReadReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413);
        EXPECT_EQ(reply->Header("connection"), "close");
        EXPECT_TRUE(client.ClosedWithin(2s));
        EXPECT_EQ(server.Served(), 0);
    }
}

TEST(BodyLimit, TheRefusalHandlerWritesTheReply) {
    // The handler given for oversized bodies writes the reply itself and still sees the request,
    // here its target; the connection closes all the same.
    LimitedServer server([](http::ResponseWriter& writer, const http::Request& request) {
        writer.Header().Set("Content-Type", "application/json");
        writer.WriteHeader(413);
        writer.Write(std::string(request.Target()));
    });
    LoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(post("Content-Length: 5000\r\n", std::string(5000, 'b'))));
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->Header("content-type"), "application/json");
    EXPECT_EQ(reply->body, "/p");
    EXPECT_TRUE(client.ClosedWithin(2s));
}

}  // namespace
