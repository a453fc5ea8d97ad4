#include "tessaran_utils/serdeHandling/groupCommit.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <utility>

namespace serdeHandling {
namespace {

std::atomic_ref<int> atomically(int& word) {
    return std::atomic_ref<int>(word);
}

// Sleeps unless the word no longer holds seen; may return early, the caller looks again.
void sleepWhile(int& word, int seen) {
    ::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wake(int& word, int sleepers) {
    ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, sleepers, nullptr, nullptr, 0);
}

}  // namespace

platform::Error groupCommit::Commit() {
    return Await(Enlist());
}

groupCommit::ticket groupCommit::Enlist() {
    std::lock_guard lock(mutex_);
    return waiting_;
}

platform::Error groupCommit::Await(const ticket& mine) {
    if (takeIfIdle(mine)) {
        return lead(*mine);
    }
    for (;;) {
        int seen = atomically(mine->phase).load(std::memory_order_acquire);
        if (seen == kDone) {
            return mine->result;
        }
        if (seen == kLeaderWanted) {
            if (atomically(mine->phase)
                    .compare_exchange_strong(seen, kFlushing, std::memory_order_acquire)) {
                return lead(*mine);
            }
            continue;  // another caller answered the hand-over; look at its phase again
        }
        sleepWhile(mine->phase, seen);
    }
}

bool groupCommit::takeIfIdle(const ticket& mine) {
    std::lock_guard lock(mutex_);
    if (mine != waiting_) {
        return false;
    }
    if (flushing_) {
        ++mine->awaiting;
        return false;
    }
    // Nobody else can lead a round that is still waiting while no flush runs.
    flushing_ = true;
    waiting_ = std::make_shared<round>();
    return true;
}

platform::Error groupCommit::lead(round& mine) {
    platform::Error result = flush_();
    ticket next;
    {
        std::lock_guard lock(mutex_);
        if (waiting_->awaiting > 0) {
            next = std::exchange(waiting_, std::make_shared<round>());
        } else {
            flushing_ = false;
        }
    }
    if (next) {
        atomically(next->phase).store(kLeaderWanted, std::memory_order_release);
        wake(next->phase, 1);
    }
    mine.result = result;
    atomically(mine.phase).store(kDone, std::memory_order_release);
    wake(mine.phase, INT_MAX);
    return result;
}

}  // namespace serdeHandling
