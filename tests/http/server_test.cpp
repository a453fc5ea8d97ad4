/*
 * Runs a real server on a loopback port and checks what clients see on the wire: framing, limits,
 * malformed input, blocking handlers, timeouts, shutdown and listen errors. RunningServer listens
 * in its constructor, serves on its own thread and is stopped by its destructor, while
 * LoopbackClient sends raw bytes and reads the replies. Handlers run on the server's threads, so
 * state they share with a test is atomic or passed through promises. Objects that a handler refers
 * to are declared before the server, so that they are destroyed after it has stopped.
 */
#include "platform/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/detail/listener.hpp"
#include "platform/http/mux.hpp"
#include "tests/http/loopback_client.hpp"

namespace {

namespace http = platform::http;
using httpTest::LoopbackClient;
using httpTest::Reply;
using namespace std::chrono_literals;

// Replies with the method, the raw target and the body, separated by blanks.
void echo(http::ResponseWriter& writer, const http::Request& request) {
    // Without a body the reply still ends in a blank, which is why tests expect "GET /a " and the
    // like.
    writer.Write(std::string(request.Method()) + " " + std::string(request.Target()) + " " +
                 std::string(request.Body()));
}

// A server serving on its own thread for the life of the object.
class RunningServer {
  public:
    explicit RunningServer(http::ServerConfig config) : server_(std::move(config)) {
        listenError_ = server_.Listen();
        // After a failed listen no thread is started, and the test can read the reason from
        // ListenError().
        if (!listenError_) {
            serving_ = std::thread([this] { serveError_ = server_.Serve(); });
        }
    }
    ~RunningServer() { Stop(); }

    // May be called more than once: a test can stop the server itself, and the destructor then
    // finds no thread left to join. Close has to come before the join, since it is what makes
    // Serve return.
    void Stop() {
        server_.Close();
        if (serving_.joinable()) {
            serving_.join();
        }
    }

    std::uint16_t Port() const { return server_.Port(); }
    http::Server& Server() { return server_; }
    const platform::Error& ListenError() const { return listenError_; }

  private:
    http::Server server_;
    platform::Error listenError_;
    platform::Error serveError_;
    std::thread serving_;
};

// Port 0 lets the system pick a free port, so tests can run side by side; Port() tells which one
// it was.
http::ServerConfig configFor(http::Handler handler) {
    return {.addr = "127.0.0.1:0", .handler = std::move(handler)};
}

// The extra text goes in front of the empty line that ends the head, so it must consist of whole
// fields, each with its own CRLF.
std::string get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
    RunningServer server(configFor(echo));
    LoopbackClient client(server.Port());
    ASSERT_TRUE(client.Connected());
    for (const std::string target : {"/a", "/b?x=1", "/c"}) {
        ASSERT_TRUE(client.Send(get(target)));
        const auto reply = client.ReadReply();
        ASSERT_TRUE(reply) << target;
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "GET " + target + " ");
        // In HTTP/1.1 a connection stays open by default, so the server has nothing to announce.
        EXPECT_FALSE(reply->headers.contains("connection"));
        EXPECT_TRUE(reply->headers.contains("date"));
    }
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
    RunningServer server(configFor(echo));
    LoopbackClient client(server.Port());
    // The three requests go out in one send. Content-Length: 4 is what separates "body" from the
    // GET that follows directly behind it.
    ASSERT_TRUE(
        client.Send(get("/1") + "POST /2 HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody" + get("/3")));
    for (const std::string expected : {"GET /1 ", "POST /2 body", "GET /3 "}) {
        const auto reply = client.ReadReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, expected);
    }
}

TEST(Server, Http10ClosesUnlessKeepAliveIsAsked) {
    RunningServer server(configFor(echo));
    LoopbackClient plain(server.Port());
    ASSERT_TRUE(plain.Send("GET /old HTTP/1.0\r\n\r\n"));
    const auto reply = plain.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "GET /old ");
    // HTTP/1.0 closes by default, and the reply says so before the connection ends.
    EXPECT_EQ(reply->Header("connection"), "close");
    EXPECT_TRUE(plain.ClosedWithin(httpTest::kPatience));

    LoopbackClient kept(server.Port());
    // The second round on the same connection proves that it really stayed open and that the
    // header was not just an empty promise.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(kept.Send("GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        const auto again = kept.ReadReply();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->Header("connection"), "keep-alive");
    }

    LoopbackClient closing(server.Port());
    // An HTTP/1.1 client can ask for the close itself, and the server must both confirm it and do
    // it.
    ASSERT_TRUE(closing.Send(get("/c", "Connection: close\r\n")));
    const auto last = closing.ReadReply();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Header("connection"), "close");
    EXPECT_TRUE(closing.ClosedWithin(httpTest::kPatience));
}

TEST(Server, ChunkedBodyArrivesWhole) {
    RunningServer server(configFor(echo));
    LoopbackClient client(server.Port());
    // The first chunk announces five bytes but only three are sent, so the server has to keep its
    // place inside a chunk.
    ASSERT_TRUE(client.Send("POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"));
    // The pause makes it likely that the two parts reach the server in separate reads.
    std::this_thread::sleep_for(20ms);
    // The rest of the first chunk, then six bytes with an extension that must be ignored: "hello"
    // and " world" make up the body.
    ASSERT_TRUE(client.Send("lo\r\n6;ext=1\r\n world\r\n0\r\n\r\n"));
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "POST /up hello world");
}

TEST(Server, TrailerFieldsAreNotMergedIntoTheHeader) {
    // The reply shows both fields in brackets, so empty brackets prove that the handler saw
    // neither of them.
    RunningServer server(configFor([](http::ResponseWriter& writer, const http::Request& r) {
        writer.Write("[" + std::string(r.Header().Get("X-Forwarded-For")) + "][" +
                     std::string(r.Header().Get("Authorization")) + "] " + std::string(r.Body()));
    }));
    LoopbackClient client(server.Port());
    ASSERT_TRUE(
        client.Send("POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"
                    "X-Forwarded-For: 6.6.6.6\r\nAuthorization: Bearer t\r\n\r\n"));
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "[][] ok");
}

TEST(Server, TrailerBeyondOneMebibyteIsRefusedWith431) {
    RunningServer server(configFor(echo));
    const std::string chunkedHead = "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
    std::string manyFields;
    // Adds small fields until the trailer is larger than 1,048,576 bytes, so the limit has to hold
    // for their sum.
    for (int i = 0; manyFields.size() <= 1024 * 1024; ++i) {
        manyFields += "X-T" + std::to_string(i) + ": value\r\n";
    }
    // Two ways past the limit: many short fields and one very long field. A check on single fields
    // alone would miss the first.
    const std::vector<std::string> trailers = {
        manyFields,
        "X-Big: " + std::string(1024 * 1024, 'a') + "\r\n",
    };
    for (const std::string& trailer : trailers) {
        LoopbackClient client(server.Port());
        ASSERT_TRUE(client.Send(chunkedHead + trailer + "\r\n"));
        const auto refused = client.ReadReply();
        ASSERT_TRUE(refused) << trailer.substr(0, 16);
        EXPECT_EQ(refused->status, 431);
        EXPECT_EQ(refused->body, "431 Request Header Fields Too Large");
        EXPECT_TRUE(client.ClosedWithin(httpTest::kPatience));
    }

    LoopbackClient fits(server.Port());
    // One million bytes plus the field's name and line end stay below 1,048,576, so this trailer
    // is accepted.
    ASSERT_TRUE(fits.Send(chunkedHead + "X-Big: " + std::string(1000 * 1000, 'a') + "\r\n\r\n"));
    const auto accepted = fits.ReadReply();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
}

TEST(Server, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
    RunningServer server(configFor(echo));
    LoopbackClient client(server.Port());
    ASSERT_TRUE(
        client.Send("PUT /e HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    // The interim reply must arrive while the body is still unsent; a server that waited for the
    // body first would make this read time out.
    EXPECT_EQ(client.ReadHead(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.Send("12345"));
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "PUT /e 12345");

    // A client that sent its body anyway gets the final reply only.
    ASSERT_TRUE(
        client.Send("PUT /f HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nok"));
    // ReadReply takes the first head that comes, so a needless 100 Continue would show up here as
    // the wrong status.
    const auto direct = client.ReadReply();
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->status, 200);
    EXPECT_EQ(direct->body, "PUT /f ok");
}

TEST(Server, HeaderBeyondOneMebibyteIsRefusedWith431) {
    RunningServer server(configFor(echo));
    LoopbackClient fits(server.Port());
    // The field has a million characters, which leaves room below the limit of 1,048,576 bytes for
    // the rest of the head.
    ASSERT_TRUE(fits.Send(get("/fits", "X-Big: " + std::string(1000 * 1000, 'a') + "\r\n")));
    const auto accepted = fits.ReadReply();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);

    LoopbackClient huge(server.Port());
    // The value alone is as large as the limit, so the head as a whole is beyond it.
    ASSERT_TRUE(huge.Send(get("/huge", "X-Big: " + std::string(1024 * 1024, 'a') + "\r\n")));
    const auto refused = huge.ReadReply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 431);
    EXPECT_EQ(refused->body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(huge.ClosedWithin(httpTest::kPatience));
}

TEST(Server, MalformedRequestsGet400AndTheConnectionCloses) {
    // Counts handler calls from the server's threads, hence atomic. It must still be zero after
    // all the malformed requests.
    std::atomic<int> served{0};
    RunningServer server(configFor([&](http::ResponseWriter& writer, const http::Request&) {
        ++served;
        writer.Write("served");
    }));
    // Covers a bad request line, an unsupported version, targets without a leading slash, a field
    // without a colon, and bodies whose length is unclear. Content-Length together with
    // Transfer-Encoding is refused in either order, as are differing lengths, codings other than
    // plain chunked, and a chunk size that is not hexadecimal. If the server guessed a length
    // here, it could take leftover body bytes for the next request.
    const std::vector<std::string> requests = {
        "NOT HTTP AT ALL\r\n\r\n",
        "GET / HTTP/2.0\r\n\r\n",
        "GET noslash HTTP/1.1\r\n\r\n",
        "GET * HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
        "POST / HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\nabcd",
        "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    };
    for (const std::string& request : requests) {
        // Each request needs a new connection, because the server closes the old one after the
        // error.
        LoopbackClient client(server.Port());
        ASSERT_TRUE(client.Send(request));
        const auto reply = client.ReadReply();
        ASSERT_TRUE(reply) << request;
        EXPECT_EQ(reply->status, 400) << request;
        EXPECT_EQ(reply->body, "400 Bad Request") << request;
        EXPECT_EQ(reply->Header("connection"), "close");
        EXPECT_TRUE(client.ClosedWithin(httpTest::kPatience)) << request;
    }
    EXPECT_EQ(served.load(), 0);

    // Repeated lengths that agree leave no doubt about where the body ends, so this request is
    // served.
    LoopbackClient repeated(server.Port());
    ASSERT_TRUE(
        repeated.Send("POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok"));
    const auto reply = repeated.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST(Server, OptionsForTheWholeServer) {
    RunningServer server(configFor(echo));
    LoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The echo handler would have written "OPTIONS * ", ten bytes, so a length of 0 shows that the
    // server answered by itself.
    EXPECT_EQ(reply->Header("content-length"), "0");
}

TEST(Server, HeadRepliesCarryTheLengthButNoBody) {
    RunningServer server(configFor(echo));
    LoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send("HEAD /h HTTP/1.1\r\n\r\n" + get("/after")));
    // The argument tells the client to expect no body. Otherwise it would wait for eight bytes and
    // take them from the reply to /after.
    const auto head = client.ReadReply(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // The length is that of the body a handler wrote but the server held back: "HEAD /h " has
    // eight characters.
    EXPECT_EQ(head->Header("content-length"), "8");
    EXPECT_EQ(head->Header("content-type"), "text/plain; charset=utf-8");
    const auto after = client.ReadReply();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "GET /after ");
}

TEST(Server, RepliesAreFramedAndLabelledByTheServer) {
    RunningServer server(configFor([](http::ResponseWriter& writer, const http::Request& request) {
        if (request.Path() == "/binary") {
            // The length is given explicitly because the first byte is zero, which would otherwise
            // end the string at once.
            writer.Write(std::string("\x00\x01", 2));
            return;
        }
        if (request.Path() == "/empty") {
            writer.WriteHeader(204);
            return;
        }
        // The handler sets a wrong length and a value with a line break on purpose; the server
        // must correct both before they reach the wire.
        writer.Header().Set("Content-Length", "999");
        writer.Header().Set("X-Split", "a\r\nSet-Cookie: x=y");
        writer.Write("{\"status_code\":405}");
    }));
    LoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(get("/json") + get("/binary") + get("/empty") + get("/json")));
    const auto json = client.ReadReply();
    ASSERT_TRUE(json);
    EXPECT_EQ(json->Header("content-type"), "text/plain; charset=utf-8");
    // The body {"status_code":405} has 19 bytes, and this real length replaces the 999 set by the
    // handler.
    EXPECT_EQ(json->Header("content-length"), "19");
    // The carriage return and the line feed each become a blank, so the text stays one value and
    // does not start a field of its own.
    EXPECT_EQ(json->Header("x-split"), "a  Set-Cookie: x=y");
    EXPECT_FALSE(json->headers.contains("set-cookie"));
    const auto binary = client.ReadReply();
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->Header("content-type"), "application/octet-stream");
    const auto empty = client.ReadReply();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 204);
    // A 204 reply has no body and must not state a length.
    EXPECT_FALSE(empty->headers.contains("content-length"));
    // The last reply can be read only if the client and the server still agree on where the 204
    // ended.
    EXPECT_TRUE(client.ReadReply());
}

TEST(Server, RequestCarriesRawTargetDecodedPathQueryAndClientAddress) {
    RunningServer server(configFor([](http::ResponseWriter& writer, const http::Request& request) {
        std::string query;
        // A name may have several values, so each pair is written out separately to show exactly
        // what was parsed.
        for (const auto& [name, values] : request.Query()) {
            for (const std::string& value : values) {
                query += "[" + name + "=" + value + "]";
            }
        }
        writer.Write(std::string(request.Target()) + "|" + std::string(request.Path()) + "|" +
                     std::string(request.RawQuery()) + "|" + query + "|" +
                     std::string(request.RemoteAddr()) + "|" +
                     std::string(request.Header().Get("x-token")));
    }));
    LoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(get("/get/a%2Fb%zz?rev=+1&search=x%20y", "X-Token: t1\r\n")));
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply);
    // The target and the raw query stay as sent. In the path %2F becomes a slash, while %zz, which
    // is no valid escape, is kept as it is. In the parsed query both "+" and %20 become a blank.
    // The token is found although the handler asks for it in lower case.
    EXPECT_EQ(reply->body,
              "/get/a%2Fb%zz?rev=+1&search=x%20y|/get/a/b%zz|rev=+1&search=x%20y|"
              "[rev= 1][search=x y]|" +
                  client.LocalAddress() + "|t1");
}

TEST(Server, ClientAddressOfIpv6) {
    http::ServerConfig config = configFor(
        [](http::ResponseWriter& writer, const http::Request& r) { writer.Write(r.RemoteAddr()); });
    config.addr = "[::1]:0";
    RunningServer server(std::move(config));
    // Not every machine has an IPv6 loopback address, so a failed listen skips the test instead of
    // failing it.
    if (server.ListenError()) {
        GTEST_SKIP() << "no IPv6 loopback: " << *server.ListenError();
    }
    LoopbackClient client(server.Port(), true);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(get("/")));
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply);
    // Both sides must name the client's end of the connection in the same form, with the address
    // in brackets.
    EXPECT_EQ(reply->body, client.LocalAddress());
    EXPECT_TRUE(reply->body.starts_with("[::1]:"));
}

TEST(Server, BodiesAreNotLimited) {
    RunningServer server(configFor([](http::ResponseWriter& writer, const http::Request& r) {
        // The handler returns just the size, so the reply stays small while the request has a body
        // of 20 MiB.
        writer.Write(std::to_string(r.Body().size()));
    }));
    LoopbackClient client(server.Port());
    const std::size_t size = 20 * 1024 * 1024;
    ASSERT_TRUE(client.Send("POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(size) +
                            "\r\n\r\n" + std::string(size, 'b')));
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, std::to_string(size));
}

TEST(Server, AFailingHandlerClosesOnlyItsConnection) {
    RunningServer server(configFor([](http::ResponseWriter& writer, const http::Request& r) {
        if (r.Path() == "/panic") {
            // These bytes are written before the exception, and ClosedWithin below fails if any of
            // them reach the client.
            writer.Write("half");
            throw std::runtime_error("boom");
        }
        writer.Write("fine");
    }));
    // This connection is open before the failure and is used again after it, to show that other
    // clients are not affected.
    LoopbackClient bystander(server.Port());
    ASSERT_TRUE(bystander.Send(get("/")));
    ASSERT_TRUE(bystander.ReadReply());

    LoopbackClient failing(server.Port());
    // Capturing must begin before the request is sent, because the server writes its message while
    // handling it.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(failing.Send(get("/panic")));
    // The result is stored and checked later, so that the capture has ended before any assertion
    // can report.
    const bool closed = failing.ClosedWithin(httpTest::kPatience);
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_EQ(stderrText, "http: panic serving " + failing.LocalAddress() + ": boom\n");

    ASSERT_TRUE(bystander.Send(get("/")));
    const auto reply = bystander.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "fine");
    // A new connection must work too, which shows that the server still accepts clients after a
    // handler has thrown.
    LoopbackClient later(server.Port());
    ASSERT_TRUE(later.Send(get("/")));
    EXPECT_TRUE(later.ReadReply());
}

// Builds a request without a body; the length of 0 is stated so that the request is plainly
// complete after its head.
std::string post(std::string_view target) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n";
}

// Handlers of /block wait for the release; the others answer at once.
struct BlockingHandlers {
    // Setting this once lets go all handlers that wait on the shared future below.
    std::promise<void> release;
    // It is initialised from release and so must be declared after it. It is shared because
    // several handlers wait on it at the same time.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> inside{0};
    // The highest value inside has reached, which shows how many handlers ran at once at the peak.
    std::atomic<int> mostInside{0};

    http::Handler Handler() {
        return [this](http::ResponseWriter& writer, const http::Request& r) {
            if (r.Path() == "/block") {
                const int now = ++inside;
                int most = mostInside.load();
                // Raises the maximum without a lock. If another thread changed it in between, the
                // exchange fails and loads the new value into most, and the loop ends once that is
                // at least now.
                while (now > most && !mostInside.compare_exchange_weak(most, now)) {
                }
                // The wait is bounded, so a test that fails before the release does not hang when
                // it stops its server.
                released.wait_for(httpTest::kPatience);
                --inside;
            }
            writer.Write(std::string(r.Method()) + " " + std::string(r.Path()));
        };
    }

    // Waits until that many handlers are blocked. The final comparison is for equality, so more
    // handlers than expected also give false.
    bool AwaitInside(int count) const {
        const auto deadline = std::chrono::steady_clock::now() + httpTest::kPatience;
        while (inside.load() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        return inside.load() == count;
    }
};

// POST may block by default: with every handler thread inside one, GETs on old and new
// connections are answered, further POSTs queue, and nothing is lost once they are released.
TEST(Server, WithEveryHandlerThreadBusyReadsAndNewConnectionsAreServed) {
    BlockingHandlers handlers;
    http::ServerConfig config = configFor(handlers.Handler());
    // Five blocking POSTs follow below, so two occupy the handler threads and three are left
    // waiting in the queue.
    config.threads = 2;
    RunningServer server(std::move(config));
    // This connection is opened and used before the handlers block, and so stands for the existing
    // connections in the loop below.
    LoopbackClient reader(server.Port());
    ASSERT_TRUE(reader.Send(get("/quick")));
    ASSERT_TRUE(reader.ReadReply());
    std::vector<std::unique_ptr<LoopbackClient>> writers;
    for (int i = 0; i < 4; ++i) {
        writers.push_back(std::make_unique<LoopbackClient>(server.Port()));
        ASSERT_TRUE(writers.back()->Send(post("/block")));
    }
    // A blocked request with a read pipelined behind it: the read waits for its turn.
    LoopbackClient pipelined(server.Port());
    ASSERT_TRUE(pipelined.Send(post("/block") + get("/after")));
    // The checks that follow mean something only once both handler threads are really taken.
    ASSERT_TRUE(handlers.AwaitInside(2));
    // Repeated so that a connection given to a stuck thread would show up, even if only some of
    // them were.
    for (int i = 0; i < 16; ++i) {
        LoopbackClient other(server.Port());
        ASSERT_TRUE(other.Send(get("/quick")));
        const auto reply = other.ReadReply();
        ASSERT_TRUE(reply) << "new connection " << i << " stalled behind the blocked handlers";
        EXPECT_EQ(reply->body, "GET /quick");
        ASSERT_TRUE(reader.Send(get("/quick")));
        ASSERT_TRUE(reader.ReadReply()) << "open connection stalled behind the blocked handlers";
    }
    // Its POST is either blocked or still queued, and in both cases the answer to the GET behind
    // it must not overtake it.
    EXPECT_TRUE(pipelined.QuietFor(50ms));
    handlers.release.set_value();
    for (const auto& client : writers) {
        const auto reply = client->ReadReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "POST /block");
    }
    const auto first = pipelined.ReadReply();
    const auto second = pipelined.ReadReply();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "POST /block");
    EXPECT_EQ(second->body, "GET /after");
    // The peak of two shows that the three other POSTs waited for a free thread instead of getting
    // threads of their own.
    EXPECT_EQ(handlers.mostInside.load(), 2) << "more handlers in flight than handler threads";
}

TEST(Server, TheBlockingPredicateChoosesWhatRunsOnTheHandlerThreads) {
    BlockingHandlers handlers;
    http::ServerConfig config = configFor(handlers.Handler());
    config.threads = 1;
    // The predicate replaces the default choice by method: here a GET of /block goes to the
    // handler thread, and a POST of /quick does not.
    config.mayBlock = [](const http::Request& r) { return r.Path() == "/block"; };
    RunningServer server(std::move(config));
    LoopbackClient blocked(server.Port());
    ASSERT_TRUE(blocked.Send(get("/block")));
    // The only handler thread is busy from here on, so any request sent to it would get no answer
    // before the release.
    ASSERT_TRUE(handlers.AwaitInside(1));
    for (int i = 0; i < 16; ++i) {
        LoopbackClient other(server.Port());
        ASSERT_TRUE(other.Send(post("/quick")));
        const auto reply = other.ReadReply();
        // If the method still decided, this POST would wait behind the blocked handler until the
        // read gives up.
        ASSERT_TRUE(reply) << "a POST the predicate keeps on the loop went to the busy thread";
        EXPECT_EQ(reply->body, "POST /quick");
    }
    handlers.release.set_value();
    const auto reply = blocked.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "GET /block");
}

// Handlers learn where they run: on a loop they must not block, on a handler thread they may.
TEST(Server, HandlersKnowWhetherTheyRunOnAnEventLoop) {
    http::ServerConfig config = configFor([](http::ResponseWriter& writer, const http::Request&) {
        const std::string_view where = http::OnEventLoop() ? "loop" : "handler thread";
        writer.Write(where);
    });
    RunningServer server(std::move(config));
    LoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(get("/")));
    // With no predicate set, the GET runs on the event loop and the POST on a handler thread, even
    // on the same connection.
    ASSERT_TRUE(client.Send(post("/")));
    const auto onLoop = client.ReadReply();
    const auto offLoop = client.ReadReply();
    ASSERT_TRUE(onLoop && offLoop);
    EXPECT_EQ(onLoop->body, "loop");
    EXPECT_EQ(offLoop->body, "handler thread");
    // The test's own thread is not an event loop either.
    EXPECT_FALSE(http::OnEventLoop());
}

// One timeout setting and what should become of the connection under it; the name appears in
// failure messages.
struct TimeoutCase {
    std::string name;
    // The order is that of the initialisers in the table. Zero sets no limit of its own, though a
    // fallback to the read timeout may still apply.
    std::chrono::milliseconds readHeader, read, write, idle;
    // What the client does before it watches the connection: a partial header, a header
    // without its body, or one whole request (then the connection is idle).
    std::string sent;
    bool expectClosed;
};

TEST(Server, TimeOutsAndTheirFallbacks) {
    const std::string partial = "GET / HTTP/1.1\r\nHost:";
    // Five bytes are announced and two are sent, so the head is complete but the body never is.
    const std::string noBody = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab";
    const std::string whole = get("/");
    // Without a limit of their own, the read-header and idle timeouts take the value of read. The
    // idle limit does not fall back to read-header: with 200 ms there and 5000 ms for idle, the
    // connection is still open when the test looks. In the body case the header limit of 5000 ms
    // is long, so the 300 ms of read must be what ends it.
    const std::vector<TimeoutCase> cases = {
        {"read-header", 200ms, 0ms, 0ms, 0ms, partial, true},
        {"read-header falls back to read", 0ms, 200ms, 0ms, 0ms, partial, true},
        {"read bounds the body", 5000ms, 300ms, 0ms, 0ms, noBody, true},
        {"idle", 0ms, 0ms, 0ms, 200ms, whole, true},
        {"idle falls back to read", 0ms, 200ms, 0ms, 0ms, whole, true},
        {"idle is not bounded by read-header", 200ms, 0ms, 0ms, 5000ms, whole, false},
        {"no limits", 0ms, 0ms, 0ms, 0ms, partial, false},
        {"no idle limit", 0ms, 0ms, 0ms, 0ms, whole, false},
    };
    for (const TimeoutCase& c : cases) {
        http::ServerConfig config = configFor(echo);
        config.readHeaderTimeout = c.readHeader;
        config.readTimeout = c.read;
        config.writeTimeout = c.write;
        config.idleTimeout = c.idle;
        RunningServer server(std::move(config));
        LoopbackClient client(server.Port());
        ASSERT_TRUE(client.Send(c.sent)) << c.name;
        // The reply has to be taken first, because its bytes would otherwise count as data sent
        // while the client watches for a silent close.
        if (c.sent == whole) {
            ASSERT_TRUE(client.ReadReply()) << c.name;
        }
        if (c.expectClosed) {
            EXPECT_TRUE(client.ClosedWithin(httpTest::kPatience)) << c.name;
        } else {
            // 700 ms is well beyond the 200 ms limit that must not apply and well below the idle
            // limit of 5000 ms.
            EXPECT_TRUE(client.QuietFor(700ms)) << c.name;
        }
    }
}

TEST(Server, WriteTimeOutLosesTheReplyOfASlowHandler) {
    http::ServerConfig config = configFor([](http::ResponseWriter& writer, const http::Request&) {
        // The handler takes 400 ms against a write limit of 150 ms, so its reply is ready only
        // after the time has run out.
        std::this_thread::sleep_for(400ms);
        writer.Write("late");
    });
    config.writeTimeout = 150ms;
    RunningServer server(std::move(config));
    // On the loop and on a handler thread.
    for (const std::string& request : {get("/slow"), post("/slow")}) {
        LoopbackClient client(server.Port());
        ASSERT_TRUE(client.Send(request));
        EXPECT_TRUE(client.ClosedWithin(httpTest::kPatience)) << request;
    }
}

TEST(Server, CloseEndsEveryConnectionAndRefusesNewOnes) {
    RunningServer server(configFor(echo));
    const std::uint16_t port = server.Port();
    // One connection has already been served and is idle, the other has not sent anything yet;
    // Close must end both.
    LoopbackClient idle(port);
    ASSERT_TRUE(idle.Send(get("/")));
    ASSERT_TRUE(idle.ReadReply());
    LoopbackClient fresh(port);
    ASSERT_TRUE(fresh.Connected());

    server.Server().Close();
    // The server's own Close is called here and the thread is still unjoined, so these checks do
    // not depend on Stop.
    EXPECT_TRUE(idle.ClosedWithin(httpTest::kPatience));
    EXPECT_TRUE(fresh.ClosedWithin(httpTest::kPatience));
    // The listening socket must be closed too, so a new connection to the same port is refused.
    EXPECT_FALSE(LoopbackClient(port).Connected());
    server.Stop();
}

TEST(Server, CloseWithConnectionsPendingInTheLoops) {
    // Serving ends with these connections still waiting in the event loops, which destroy
    // them: one whose handler runs through Close, idle ones and half-sent requests.
    std::promise<void> entered;
    // Both promises are declared before the server, whose handler refers to them, and so outlive
    // it.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    RunningServer server(configFor([&](http::ResponseWriter& writer, const http::Request& r) {
        if (r.Path() == "/block") {
            // A promise can be set only once, so the test sends just one request for /block.
            entered.set_value();
            released.wait_for(httpTest::kPatience);
        }
        writer.Write("done");
    }));
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    // Makes eight idle connections and eight with half a request; the blocking one added below
    // brings the total to 17.
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(server.Port()));
        ASSERT_TRUE(clients.back()->Send(get("/")));
        ASSERT_TRUE(clients.back()->ReadReply());
        clients.push_back(std::make_unique<LoopbackClient>(server.Port()));
        ASSERT_TRUE(clients.back()->Send("GET /half HTTP/1.1\r\n"));
    }
    clients.push_back(std::make_unique<LoopbackClient>(server.Port()));
    ASSERT_TRUE(clients.back()->Send(get("/block")));
    // Close must not be called before the handler is inside, or the case of a handler running
    // through Close would not be tested.
    ASSERT_EQ(entered.get_future().wait_for(httpTest::kPatience), std::future_status::ready);
    server.Server().Close();
    // The handler is released after Close but before Stop, which joins the serving thread and
    // might otherwise have to wait for it.
    release.set_value();
    server.Stop();
    for (const auto& client : clients) {
        EXPECT_TRUE(client->ClosedWithin(httpTest::kPatience));
    }
}

TEST(Server, CloseDropsTheBlockingRequestsStillQueued) {
    BlockingHandlers handlers;
    http::ServerConfig config = configFor(handlers.Handler());
    config.threads = 1;
    RunningServer server(std::move(config));
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    // With a single handler thread, one of the three requests gets inside and two remain queued.
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(server.Port()));
        ASSERT_TRUE(clients.back()->Send(post("/block")));
    }
    ASSERT_TRUE(handlers.AwaitInside(1));
    server.Server().Close();
    // All three connections must end while the first handler is still blocked, since the release
    // comes only afterwards.
    for (const auto& client : clients) {
        EXPECT_TRUE(client->ClosedWithin(httpTest::kPatience));
    }
    handlers.release.set_value();
    server.Stop();
    EXPECT_EQ(handlers.mostInside.load(), 1) << "a queued request ran after Close";
}

TEST(Server, CloseLosesTheReplyOfARunningHandler) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Set as the handler's last step, so it tells whether the handler got past its write to the
    // closed connection.
    std::atomic<bool> finished{false};
    RunningServer server(configFor([&](http::ResponseWriter& writer, const http::Request&) {
        entered.set_value();
        released.wait_for(httpTest::kPatience);
        writer.Write("lost");
        finished = true;
    }));
    LoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(get("/")));
    ASSERT_EQ(entered.get_future().wait_for(httpTest::kPatience), std::future_status::ready);
    server.Server().Close();
    // The client sees the end at once and without any reply, although the handler has not written
    // anything yet.
    EXPECT_TRUE(client.ClosedWithin(httpTest::kPatience));
    release.set_value();
    server.Stop();
    // Close does not break off a running handler; by the time Stop returns, it has run to its end.
    EXPECT_TRUE(finished.load());
}

TEST(Server, CloseBeforeServingMakesServingReturnAtOnce) {
    http::Server server(configFor(echo));
    // A Close that comes early is remembered: later calls return without an error and never bind a
    // port, so Port() stays 0.
    server.Close();
    EXPECT_EQ(server.ListenAndServe(), std::nullopt);
    EXPECT_EQ(server.Port(), 0);
    EXPECT_EQ(server.Listen(), std::nullopt);
    EXPECT_EQ(server.Port(), 0);
}

TEST(Server, ListenFailuresNameTheAddressAndTheReason) {
    // This server keeps its port occupied for the whole test, which gives the first case an
    // address that is already in use.
    RunningServer first(configFor(echo));
    const std::string taken = "127.0.0.1:" + std::to_string(first.Port());
    // The lookup cases end after the colon because the rest of the message comes from the system's
    // resolver. The numeric ports check for overflow: cut to 16 bits, 65536 would become 0, and
    // 4294967296 would become 0 even in 32 bits, so both would pass as "any free port".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {taken, "listen tcp " + taken + ": bind: Address already in use"},
        {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
        {"::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
        {"no-such-host.invalid:80",
         "listen tcp no-such-host.invalid:80: lookup no-such-host.invalid: "},
        {"127.0.0.1:no-such-service",
         "listen tcp 127.0.0.1:no-such-service: lookup tcp/no-such-service: "},
        {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
        {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: address 65536: invalid port"},
        {":4294967296", "listen tcp :4294967296: address 4294967296: invalid port"},
    };
    for (const auto& [address, expected] : cases) {
        http::Server server({.addr = address, .handler = echo});
        const platform::Error error = server.Listen();
        ASSERT_TRUE(error) << address;
        // Compared as a prefix, which allows for the open-ended lookup messages in the table.
        EXPECT_TRUE(error->starts_with(expected)) << *error;
    }
}

TEST(Server, ListenerOptionsThatCannotBeSetAreAListenFailure) {
    boost::asio::io_context context;
    // An acceptor that was never opened has no descriptor, so setting an option on it is bound to
    // fail.
    boost::asio::ip::tcp::acceptor unopened(context);
    // Both modes must report the failure of their options rather than go on with a listener that
    // is set up only in part.
    for (const bool dualStack : {false, true}) {
        const platform::Error error = http::detail::SetListenerOptions(unopened, dualStack);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, "setsockopt: Bad file descriptor");
    }
    // The same call succeeds on an open IPv4 acceptor, so the errors above come from the missing
    // descriptor.
    boost::asio::ip::tcp::acceptor v4(context, boost::asio::ip::tcp::v4());
    EXPECT_EQ(http::detail::SetListenerOptions(v4, false), std::nullopt);
}

TEST(Server, AddressFormsResolveLikeTheSystemResolver) {
    const http::Handler remoteAddr = [](http::ResponseWriter& writer, const http::Request& r) {
        writer.Write(r.RemoteAddr());
    };
    // A missing port means any free port, just like 0, and a missing host means all interfaces.
    // The client connects over IPv4 in each case.
    for (const std::string address : {"127.0.0.1:", ":0", "localhost:0", ":"}) {
        RunningServer server({.addr = address, .handler = remoteAddr});
        ASSERT_FALSE(server.ListenError()) << address << ": " << *server.ListenError();
        EXPECT_NE(server.Port(), 0) << address;
        LoopbackClient client(server.Port());
        ASSERT_TRUE(client.Send(get("/")));
        const auto reply = client.ReadReply();
        ASSERT_TRUE(reply) << address;
        // An IPv4 client of an all-interfaces listener is reported in IPv4 form.
        EXPECT_EQ(reply->body, client.LocalAddress()) << address;
    }
    // A service name can stand for the port. Binding port 80 may fail for lack of rights or
    // because it is taken, so both outcomes are allowed, but the failure must not come from
    // looking up the name.
    http::Server named({.addr = "127.0.0.1:http", .handler = echo});
    const platform::Error error = named.Listen();
    if (!error) {
        EXPECT_EQ(named.Port(), 80);
    } else {
        EXPECT_EQ(error->find("lookup"), std::string::npos) << *error;
    }
}

TEST(Server, DefaultMultiplexerServesWhenNoHandlerIsGiven) {
    // Registered before the server starts. The pattern is specific to this test because a
    // multiplexer refuses a second registration of the same one.
    http::DefaultServeMux().Register("/default-mux-test", echo);
    // No handler is set, which is what makes the server use the default multiplexer.
    http::ServerConfig config;
    config.addr = "127.0.0.1:0";
    RunningServer server(std::move(config));
    LoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(get("/default-mux-test") + get("/missing")));
    const auto served = client.ReadReply();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "GET /default-mux-test ");
    const auto missing = client.ReadReply();
    ASSERT_TRUE(missing);
    // A path that is not registered gets the multiplexer's 404, so the answer above came through
    // its routing.
    EXPECT_EQ(missing->status, 404);
}

}  // namespace
