#pragma once
// The two four-byte locks of a node. compactMutex serialises appends and clears and may be held
// across a disk write; viewLatch guards only the moment in which a reader takes a reference to
// the published revision list, so readers never wait for a disk write.
#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/process/futex.hpp"

namespace bTreeHandling {

// A mutex that sleeps in the kernel while it waits (0 free, 1 locked, 2 locked with waiters),
// without spinning first: dozens of appenders of one key would take the CPU from its holder.
class compactMutex {
  public:
    void lock() {
        std::uint32_t state = kFree;
        if (state_.compare_exchange_strong(state, kLocked, std::memory_order_acquire)) {
            return;
        }
        if (state != kContended) {
            state = state_.exchange(kContended, std::memory_order_acquire);
        }
        while (state != kFree) {
            platform::process::SleepWhile(state_, kContended);
            state = state_.exchange(kContended, std::memory_order_acquire);
        }
    }
    void unlock() {
        if (state_.exchange(kFree, std::memory_order_release) == kContended) {
            platform::process::WakeSleepers(state_, 1);
        }
    }

  private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kLocked = 1;
    static constexpr std::uint32_t kContended = 2;
    std::atomic<std::uint32_t> state_{kFree};
};

// Readers count themselves in while they take a reference; the one publisher (who holds the
// node's compactMutex) keeps new readers out and waits for those inside before it replaces the
// list. Both sides hold it for a few instructions only, so waiting spins.
class viewLatch {
  public:
    void lock_shared() {
        while (state_.fetch_add(1, std::memory_order_acquire) & kPublisher) {
            state_.fetch_sub(1, std::memory_order_relaxed);
            while (state_.load(std::memory_order_relaxed) & kPublisher) {
                std::this_thread::yield();
            }
        }
    }
    void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

    void lock() {
        state_.fetch_or(kPublisher, std::memory_order_acquire);
        while (state_.load(std::memory_order_acquire) != kPublisher) {
            std::this_thread::yield();
        }
    }
    void unlock() { state_.fetch_and(~kPublisher, std::memory_order_release); }

  private:
    static constexpr std::uint32_t kPublisher = 1u << 31;
    std::atomic<std::uint32_t> state_{0};
};

}  // namespace bTreeHandling
