#include "platform/http/detail/pool.hpp"

#include <thread>

#include "platform/process/process.hpp"

namespace platform::http::detail {
namespace {

// How much lower than the loops the handler threads run: enough that a loop waiting for a CPU
// gets it ahead of them, so that reads keep their latency while blocking work is CPU-bound.
constexpr int kHandlerNiceness = 10;

thread_local bool runsLoop = false;

}  // namespace

Pool::Pool(std::size_t loops, std::size_t handlerThreads)
    : handlers_(static_cast<int>(handlerThreads)),
      handlersGuard_(boost::asio::make_work_guard(handlers_)),
      handlerThreads_(handlerThreads) {
    for (std::size_t i = 0; i < loops; ++i) {
        loops_.push_back(std::make_unique<Loop>());
    }
}

Pool::~Pool() {
    Stop();
}

void Pool::Run() {
    std::vector<std::thread> threads;
    for (const auto& loop : loops_) {
        threads.push_back(process::Spawn([&context = loop->context] {
            runsLoop = true;
            context.run();
        }));
    }
    for (std::size_t i = 0; i < handlerThreads_; ++i) {
        threads.push_back(process::Spawn([this] {
            process::LowerThisThreadsPriority(kHandlerNiceness);
            handlers_.run();
        }));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void Pool::Stop() {
    handlers_.stop();
    for (const auto& loop : loops_) {
        loop->context.stop();
    }
}

}  // namespace platform::http::detail

namespace platform::http {

bool OnEventLoop() {
    return detail::runsLoop;
}

}  // namespace platform::http
