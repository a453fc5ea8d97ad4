/*
 * Checks that a request served on a handler thread runs at a lower priority than one served on the
 * server's loop, by having the handler report the nice value of its own thread.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/http/server.hpp"
#include "tests/http/loopback_client.hpp"

namespace {

namespace http = platform::http;
using httpTest::LoopbackClient;

// Replies with the nice value of the thread it runs on.
void niceness(http::ResponseWriter& writer, const http::Request&) {
    writer.Write(std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))));
}

TEST(HandlerPriority, HandlerThreadsRunTenNiceStepsBelowTheLoops) {
    http::Server server({.addr = "127.0.0.1:0", .handler = niceness, .threads = 2});
    ASSERT_FALSE(server.Listen());
    std::thread serving([&] { static_cast<void>(server.Serve()); });
    LoopbackClient client(server.Port());
    ASSERT_TRUE(client.Send("GET /on-the-loop HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto onLoop = client.ReadReply();
    ASSERT_TRUE(onLoop);
    const int loop = std::stoi(onLoop->body);
    // Asked with 0, getpriority reports the calling thread, so the loop must run at the test
    // thread's own value.
    EXPECT_EQ(loop, ::getpriority(PRIO_PROCESS, 0));
    // Nice values end at 19: from 0 this gives 10, from 12 it gives 19 rather than 22.
    const int lowered = loop + 10 > 19 ? 19 : loop + 10;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(
            client.Send("POST /on-a-handler-thread HTTP/1.1\r\nHost: t\r\n"
                        "Content-Length: 0\r\n\r\n"));
        const auto onHandler = client.ReadReply();
        ASSERT_TRUE(onHandler);
        EXPECT_EQ(std::stoi(onHandler->body), lowered);
    }
    server.Close();
    serving.join();
}

}  // namespace
