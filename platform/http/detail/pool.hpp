#pragma once
// Internal to platform/http: the threads that run the connections.
//
// One event loop per usable CPU, each run by a thread of its own; a connection stays on the loop
// it was accepted into. Handlers that cannot block (reads answered from memory) run inline on
// the loop: the fastest path, with no hand-over between threads. A handler that may block (a
// save waiting on the disk, a lock held across one, a read that must ask a database: the
// server's mayBlock test names them before the handler runs, so a GET may go either way) is
// handed to a fixed set of handler threads;
// its connection reads nothing until the reply comes back to its loop, while the loop goes on
// serving its other connections and accepting new ones. The handler threads bound the blocking
// work in flight to what the disk gains from; more of it queues in arrival order. With every
// handler thread busy, reads and new connections are served all the same, and only the queued
// blocking requests wait. The handler threads run at a lower scheduling priority (a nice value
// 10 above the process's): when the blocking work keeps every CPU busy, a loop still gets a CPU
// as soon as it has something to do, while the handlers get whatever the loops leave.
//
// Stop ends the loops at once; handlers running on handler threads finish, queued ones are
// dropped with their connections.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/http/detail/connection.hpp"

namespace platform::http::detail {

class Pool {
  public:
    Pool(std::size_t loops, std::size_t handlerThreads);
    ~Pool();

    std::size_t Size() const { return loops_.size(); }
    boost::asio::io_context& Context(std::size_t index) { return loops_[index]->context; }
    ConnectionRegistry& Registry(std::size_t index) { return loops_[index]->registry; }
    // Where handlers that may block run.
    boost::asio::io_context& Handlers() { return handlers_; }

    // Runs every thread until Stop, then joins them.
    void Run();
    // Makes Run return once the handler threads have left the handlers they are running.
    void Stop();

  private:
    struct Loop {
        Loop() : context(1), guard(boost::asio::make_work_guard(context)) {}
        // Destroying the context destroys the connections still waiting in it, and they leave
        // the registry as they go: the registry must outlive the context.
        ConnectionRegistry registry;
        boost::asio::io_context context;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    };

    std::vector<std::unique_ptr<Loop>> loops_;
    // After the loops, so destroyed before them: the blocking work it still holds at the end
    // keeps connections alive, and they need their loop and registry while they go.
    boost::asio::io_context handlers_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> handlersGuard_;
    std::size_t handlerThreads_;
};

}  // namespace platform::http::detail
