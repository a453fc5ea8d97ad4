/*
 * Thin wrappers over the futex system call; its result is dropped, so callers learn nothing from a
 * return and must check the word themselves.
 */
#include "platform/process/futex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace platform::process {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word is the atomic's own storage");

long futex(const std::atomic<std::uint32_t>& word, int operation, std::uint32_t value) {
    return ::syscall(SYS_futex, &word, operation, value, nullptr, nullptr, 0);
}

}  // namespace

void SleepWhile(const std::atomic<std::uint32_t>& word, std::uint32_t seen) {
    // The kernel compares the word with `seen` and goes to sleep as one step, so a change made
    // just before the call is not slept through.
    futex(word, FUTEX_WAIT_PRIVATE, seen);
}

void WakeSleepers(const std::atomic<std::uint32_t>& word, int sleepers) {
    futex(word, FUTEX_WAKE_PRIVATE, static_cast<std::uint32_t>(sleepers));
}

void WakeAllSleepers(const std::atomic<std::uint32_t>& word) {
    WakeSleepers(word, INT_MAX);
}

}  // namespace platform::process
