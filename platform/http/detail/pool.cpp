#include "platform/http/detail/pool.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/process/process.hpp"

namespace platform::http::detail {
namespace {

// How often the monitor looks; a handler still inside after one tick counts as stuck. After
// a while without any handler it looks less often, so that an idle server stays idle.
constexpr auto kTick = std::chrono::milliseconds(1);
constexpr auto kIdleTick = std::chrono::milliseconds(20);
constexpr int kQuietTicksBeforeIdle = 100;
// How long a lent helper serves before it asks whether it is still needed.
constexpr auto kHelperSlice = std::chrono::milliseconds(20);

thread_local std::atomic<std::uint64_t>* currentHandlers = nullptr;

// Only the owning thread writes its counter, so a plain increment is enough.
void countHandlerEdge() {
    if (currentHandlers != nullptr) {
        currentHandlers->store(currentHandlers->load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
    }
}

}  // namespace

Pool::HandlerScope::HandlerScope() {
    countHandlerEdge();
}

Pool::HandlerScope::~HandlerScope() {
    countHandlerEdge();
}

Pool::Pool(std::size_t contexts, std::size_t helpers) : tallies_(contexts), helpers_(helpers) {
    for (std::size_t i = 0; i < contexts; ++i) {
        contexts_.push_back(std::make_unique<Loop>());
    }
    for (std::size_t i = 0; i < contexts + helpers; ++i) {
        slots_.push_back(std::make_unique<Slot>());
    }
}

Pool::~Pool() {
    Stop();
}

void Pool::Run() {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
        threads.push_back(process::Spawn([this, i] { runPrimary(i); }));
    }
    for (std::size_t i = contexts_.size(); i < slots_.size(); ++i) {
        threads.push_back(process::Spawn([this, i] { runHelper(i); }));
    }
    if (helpers_ > 0) {
        threads.push_back(process::Spawn([this] { monitor(); }));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void Pool::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (const auto& context : contexts_) {
        context->context.stop();
    }
}

void Pool::runPrimary(std::size_t index) {
    Slot& slot = *slots_[index];
    currentHandlers = &slot.handlers;
    slot.context.store(static_cast<int>(index), std::memory_order_relaxed);
    contexts_[index]->context.run();
}

void Pool::runHelper(std::size_t index) {
    Slot& slot = *slots_[index];
    currentHandlers = &slot.handlers;
    for (;;) {
        int lent = -1;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || slot.assigned.load() >= 0; });
            if (stopping_) {
                return;
            }
            lent = slot.assigned.load();
        }
        slot.context.store(lent, std::memory_order_relaxed);
        boost::asio::io_context& context = contexts_[static_cast<std::size_t>(lent)]->context;
        while (slot.assigned.load() == lent && !context.stopped()) {
            context.run_for(kHelperSlice);
        }
        slot.context.store(-1, std::memory_order_relaxed);
    }
}

void Pool::monitor() {
    std::unique_lock lock(mutex_);
    int quietTicks = 0;
    while (!stopping_) {
        changed_.wait_for(lock, quietTicks >= kQuietTicksBeforeIdle ? kIdleTick : kTick);
        if (stopping_) {
            return;
        }
        quietTicks = lendHelpers() ? 0 : quietTicks + 1;
    }
}

// Per context: the threads running it and those stuck in one handler since the last tick.
// True when any thread ran a handler since the last tick or is inside one.
bool Pool::countThreads() {
    std::fill(tallies_.begin(), tallies_.end(), Tally{});
    bool active = false;
    for (const auto& slot : slots_) {
        const int context = slot->context.load(std::memory_order_relaxed);
        const std::uint64_t handlers = slot->handlers.load(std::memory_order_relaxed);
        active = active || handlers % 2 == 1 || handlers != slot->lastSeen;
        slot->stuck = handlers % 2 == 1 && handlers == slot->lastSeen;
        slot->lastSeen = handlers;
        if (context < 0) {
            continue;
        }
        Tally& tally = tallies_[static_cast<std::size_t>(context)];
        ++tally.runners;
        tally.stuck += slot->stuck ? 1 : 0;
    }
    return active;
}

// A context without a free thread gets an idle helper; a helper whose context has a free
// thread besides it is called back. True when handlers ran since the last tick.
bool Pool::lendHelpers() {
    const bool active = countThreads();
    bool lent = false;
    for (std::size_t i = contexts_.size(); i < slots_.size(); ++i) {
        Slot& slot = *slots_[i];
        const int assigned = slot.assigned.load();
        if (assigned >= 0) {
            Tally& tally = tallies_[static_cast<std::size_t>(assigned)];
            if (!slot.stuck && tally.free() >= 2) {
                slot.assigned.store(-1);
                --tally.runners;
            }
            continue;
        }
        if (slot.context.load(std::memory_order_relaxed) >= 0) {
            continue;  // still leaving the context it was called back from
        }
        const auto starved = std::find_if(tallies_.begin(), tallies_.end(),
                                          [](const Tally& tally) { return tally.free() <= 0; });
        if (starved == tallies_.end()) {
            continue;
        }
        slot.assigned.store(static_cast<int>(starved - tallies_.begin()));
        ++starved->runners;
        lent = true;
    }
    if (lent) {
        changed_.notify_all();
    }
    return active;
}

}  // namespace platform::http::detail
