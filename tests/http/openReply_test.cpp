// Replies left open past their handler: deferred replies and streams, written from other
// threads while the connection waits, and connections that end under them.
#include "platform/http/openReply.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"
#include "tests/http/loopback_client.hpp"

namespace {

namespace http = platform::http;
using httpTest::LoopbackClient;
using namespace std::chrono_literals;

// Wraps text in a shared, constant buffer, so one buffer can be passed to several writes and
// several replies.
http::SharedBytes bytes(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

// The replies opened by the handler for "/open…" ("/open-stream" opens a stream), in order;
// every other target is answered at once with its target.
class Opener {
  public:
    // The handler keeps a pointer to this object, so an Opener has to outlive the server that uses
    // it; the tests declare it first for that reason.
    http::Handler Handler() {
        return [this](http::ResponseWriter& writer, const http::Request& request) {
            const std::string target(request.Target());
            if (!target.starts_with("/open")) {
                writer.Write(target);
                return;
            }
            const bool stream = target.starts_with("/open-stream");
            writer.Header().Set("Content-Type", stream ? "text/event-stream" : "text/plain");
            // The handler returns without finishing the reply. The shared pointer kept below is
            // what lets the test write to it and end it later.
            auto reply = writer.Open(stream ? http::OpenReply::Kind::Stream
                                            : http::OpenReply::Kind::Deferred);
            // Handlers run on the server's threads while At() reads the list from the test's
            // thread.
            std::lock_guard lock(mutex_);
            opened_.push_back(std::move(reply));
        };
    }

    // The index-th reply opened, waiting for it a bounded time.
    std::shared_ptr<http::OpenReply> At(std::size_t index) {
        // The request may not have reached the handler when the test asks, so this polls until the
        // entry exists. After the deadline it returns null, which callers check with ASSERT_TRUE.
        const auto deadline = std::chrono::steady_clock::now() + httpTest::kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // The lock is released before each sleep, or the handler could not add the reply
                // being waited for.
                std::lock_guard lock(mutex_);
                if (opened_.size() > index) {
                    return opened_[index];
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        return nullptr;
    }

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<http::OpenReply>> opened_;
};

class RunningServer {
  public:
    explicit RunningServer(http::Handler handler)
        : server_({.addr = "127.0.0.1:0", .handler = std::move(handler)}) {
        // Listening is done before the thread starts, so Port() is valid and clients can connect
        // as soon as the constructor returns.
        EXPECT_FALSE(server_.Listen());
        serving_ = std::thread([this] { static_cast<void>(server_.Serve()); });
    }
    ~RunningServer() {
        // Close comes first because it makes Serve return; joining before it would wait for ever.
        server_.Close();
        serving_.join();
    }
    std::uint16_t Port() const { return server_.Port(); }
    void Close() { server_.Close(); }

  private:
    http::Server server_;
    std::thread serving_;
};

// Polls the reply, since the server notices the end of a connection on its own threads some time
// after it happens.
bool closedWithin(const http::OpenReply& reply, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reply.Closed()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string get(std::string_view target, std::string_view method = "GET") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

TEST(OpenReply, DeferredReplyGoesOutWholeAtItsEndAndTheConnectionServesOn) {
    Opener opener;
    RunningServer server(opener.Handler());
    LoopbackClient client(server.Port());
    // The request behind the deferred one waits for it: replies keep their order.
    ASSERT_TRUE(client.Send(get("/open") + get("/next")));
    auto reply = opener.At(0);
    ASSERT_TRUE(reply);
    // Nothing may arrive yet, neither a head for the open reply nor the answer to /next.
    EXPECT_TRUE(client.QuietFor(100ms));
    // Writing from a thread that is not the server's is the point here. The join below ensures
    // that the reply has ended before it is read.
    std::thread writer([reply] {
        EXPECT_TRUE(reply->Write(bytes("first ")));
        EXPECT_TRUE(reply->Write(bytes("second")));
        reply->End(202);
    });
    writer.join();
    const auto deferred = client.ReadReply();
    ASSERT_TRUE(deferred);
    EXPECT_EQ(deferred->status, 202);
    EXPECT_EQ(deferred->body, "first second");
    // Nothing goes out before the end, so the length can be stated: "first " and "second" are six
    // bytes each.
    EXPECT_EQ(deferred->Header("content-length"), "12");
    EXPECT_EQ(deferred->Header("content-type"), "text/plain");
    const auto next = client.ReadReply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "/next");
    // Once a reply has ended, a write is refused and must not leak into what the connection sends
    // next, as /again shows.
    EXPECT_FALSE(reply->Write(bytes("late")));
    ASSERT_TRUE(client.Send(get("/again")));
    const auto again = client.ReadReply();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "/again");
}

TEST(OpenReply, StreamSendsItsHeadAtOnceThenEachWriteAndClosesAtItsEnd) {
    Opener opener;
    RunningServer server(opener.Handler());
    LoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(get("/open-stream")));
    const auto head = client.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->starts_with("HTTP/1.1 200 OK\r\n")) << *head;
    EXPECT_NE(head->find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_NE(head->find("Connection: close\r\n"), std::string::npos);
    // The length of a stream is unknown when its head goes out, so closing the connection marks
    // the end of the body.
    EXPECT_EQ(head->find("Content-Length"), std::string::npos);
    auto reply = opener.At(0);
    ASSERT_TRUE(reply);
    // The same buffer is written twice to show that a write does not use it up.
    const auto shared = bytes("data: one\n\n");
    ASSERT_TRUE(reply->Write(shared));
    EXPECT_EQ(client.ReadUntil("\n\n"), "data: one\n\n");
    ASSERT_TRUE(reply->Write(shared));
    ASSERT_TRUE(reply->Write(bytes("data: two\n\n")));
    reply->End();
    EXPECT_EQ(client.ReadUntil("two\n\n"), "data: one\n\ndata: two\n\n");
    EXPECT_TRUE(client.ClosedWithin(2s));
    EXPECT_EQ(reply->Queued(), 0U);
    // Three writes of 11 bytes each, "data: " plus three letters and two line feeds, make 33; the
    // head is not counted.
    EXPECT_EQ(reply->Sent(), 33U);
}

TEST(OpenReply, ClientLeavingClosesTheOpenReply) {
    for (const char* target : {"/open", "/open-stream"}) {
        Opener opener;
        RunningServer server(opener.Handler());
        std::shared_ptr<http::OpenReply> reply;
        {
            // The client lives only in this inner block, and its destructor closes the socket
            // while the reply is still open.
            LoopbackClient client(server.Port());
            ASSERT_TRUE(client.Send(get(target)));
            reply = opener.At(0);
            ASSERT_TRUE(reply) << target;
            EXPECT_FALSE(reply->Closed());
        }
        EXPECT_TRUE(closedWithin(*reply, 2s)) << target;
        EXPECT_FALSE(reply->Write(bytes("gone"))) << target;
        // What was queued for a client that has left is dropped rather than kept.
        EXPECT_EQ(reply->Queued(), 0U) << target;
    }
}

TEST(OpenReply, ServerCloseEndsOpenReplies) {
    Opener opener;
    RunningServer server(opener.Handler());
    LoopbackClient deferred(server.Port());
    LoopbackClient stream(server.Port());
    ASSERT_TRUE(deferred.Send(get("/open")));
    ASSERT_TRUE(stream.Send(get("/open-stream")));
    // The two requests travel on separate connections, so either may be opened first. The test
    // treats both replies alike and does not rely on which is which.
    auto first = opener.At(0);
    auto second = opener.At(1);
    ASSERT_TRUE(first && second);
    server.Close();
    EXPECT_TRUE(closedWithin(*first, 2s));
    EXPECT_TRUE(closedWithin(*second, 2s));
}

// A reader that stops reading cannot hold an ended stream's connection open: its last write gives
// up a few seconds after the end.
TEST(OpenReply, EndedStreamToAReaderThatStoppedReadingCloses) {
    Opener opener;
    // The server is used directly here because the test needs OpenConnections(), which
    // RunningServer does not pass on.
    http::Server server({.addr = "127.0.0.1:0", .handler = opener.Handler()});
    ASSERT_FALSE(server.Listen());
    std::thread serving([&server] { static_cast<void>(server.Serve()); });
    LoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(get("/open-stream")));
    auto reply = opener.At(0);
    ASSERT_TRUE(reply);
    const auto mebibyte = bytes(std::string(1 << 20, 'x'));
    // This queues 64 MiB that the client never reads, so the server is left with unsent data when
    // the stream ends.
    for (int i = 0; i < 64; ++i) {
        reply->Write(mebibyte);
    }
    reply->End();
    // The limit leaves ample room for the few seconds the server allows; the loop stops earlier
    // once the connection is gone.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (server.OpenConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server.OpenConnections(), 0U);
    server.Close();
    serving.join();
}

TEST(OpenReply, HeadOfAStreamIsTheHeadAlone) {
    Opener opener;
    RunningServer server(opener.Handler());
    LoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send(get("/open-stream", "HEAD")));
    const auto head = client.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->starts_with("HTTP/1.1 200 OK\r\n"));
    // ClosedWithin fails if any byte follows the head, so this also proves that no body was sent.
    EXPECT_TRUE(client.ClosedWithin(2s));
    auto reply = opener.At(0);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->Closed());
}

// Many threads write to many streams at once, one buffer shared by all of them, while clients
// read: every stream gets every write in order.
TEST(OpenReply, ConcurrentWritersReachEveryStreamInOrder) {
    constexpr int kStreams = 16;
    constexpr int kWrites = 200;
    Opener opener;
    RunningServer server(opener.Handler());
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    std::vector<std::shared_ptr<http::OpenReply>> replies;
    for (int i = 0; i < kStreams; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(server.Port()));
        ASSERT_TRUE(clients.back()->Send(get("/open-stream")));
        // Reading the head before the next client sends its request makes the i-th opened reply
        // the one of the i-th client.
        ASSERT_TRUE(clients.back()->ReadHead());
        replies.push_back(opener.At(static_cast<std::size_t>(i)));
        ASSERT_TRUE(replies.back());
    }
    std::vector<std::thread> writers;
    writers.reserve(4);
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&replies, w] {
            for (int n = 0; n < kWrites; ++n) {
                // Each line names its writer and number. The line feed keeps w0-1 from being found
                // inside w0-10.
                const auto line = bytes("w" + std::to_string(w) + "-" + std::to_string(n) + "\n");
                for (const auto& reply : replies) {
                    reply->Write(line);
                }
            }
        });
    }
    // The writers are joined before "end" is written, so that line is the last one in every stream
    // and ReadUntil returns the whole body.
    for (auto& writer : writers) {
        writer.join();
    }
    for (const auto& reply : replies) {
        ASSERT_TRUE(reply->Write(bytes("end\n")));
        reply->End();
    }
    for (auto& client : clients) {
        const auto body = client->ReadUntil("end\n");
        ASSERT_TRUE(body);
        for (int w = 0; w < 4; ++w) {
            // Each search starts behind the previous hit, so the lines of one writer must appear
            // in order, while those of different writers may mix freely.
            std::size_t from = 0;
            for (int n = 0; n < kWrites; ++n) {
                const std::string line = "w" + std::to_string(w) + "-" + std::to_string(n) + "\n";
                const std::size_t at = body->find(line, from);
                ASSERT_NE(at, std::string::npos) << line;
                from = at + line.size();
            }
        }
    }
}

}  // namespace
