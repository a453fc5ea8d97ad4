#pragma once
// Internal to platform/http: the threads that run the connections. Each io_context is normally
// run by one thread of its own, the fastest arrangement; a monitor watches the handlers, and
// when every thread of a context has been inside one handler for more than a tick (a handler
// waiting on a lock or the disk), it lends that context a helper thread from a bounded pool,
// so that the other connections of the context go on being served.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/http/detail/connection.hpp"

namespace platform::http::detail {

class Pool {
  public:
    Pool(std::size_t contexts, std::size_t helpers);
    ~Pool();

    std::size_t Size() const { return contexts_.size(); }
    boost::asio::io_context& Context(std::size_t index) { return contexts_[index]->context; }
    ConnectionRegistry& Registry(std::size_t index) { return contexts_[index]->registry; }

    // Runs every thread until Stop, then joins them.
    void Run();
    // Makes Run return once the threads have left the handlers they are running.
    void Stop();

    // Marks the calling pool thread as inside a handler for as long as the scope lives.
    class HandlerScope {
      public:
        HandlerScope();
        ~HandlerScope();
        HandlerScope(const HandlerScope&) = delete;
        HandlerScope& operator=(const HandlerScope&) = delete;
    };

  private:
    struct Loop {
        Loop() : context(2), guard(boost::asio::make_work_guard(context)) {}
        // Destroying the context destroys the connections still waiting in it, and they leave
        // the registry as they go: the registry must outlive the context.
        ConnectionRegistry registry;
        boost::asio::io_context context;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    };

    // What the monitor knows of one thread; written by that thread alone.
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> handlers{0};  // odd while inside a handler
        std::atomic<int> context{-1};            // the context it runs, -1 for an idle helper
        std::atomic<int> assigned{-1};           // helpers: the context the monitor lent it to
        std::uint64_t lastSeen = 0;              // monitor's own
        bool stuck = false;                      // monitor's own
    };

    // The monitor's tally of one context.
    struct Tally {
        int runners = 0;
        int stuck = 0;
        int free() const { return runners - stuck; }
    };

    void runPrimary(std::size_t index);
    void runHelper(std::size_t index);
    void monitor();
    bool countThreads();
    bool lendHelpers();

    std::vector<std::unique_ptr<Loop>> contexts_;
    std::vector<std::unique_ptr<Slot>> slots_;  // primaries first, then helpers
    std::vector<Tally> tallies_;                // one per context, the monitor's own
    std::size_t helpers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
};

}  // namespace platform::http::detail
