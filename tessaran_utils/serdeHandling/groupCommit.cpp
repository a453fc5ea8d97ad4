/*
 * Lets concurrent callers share flushes by grouping them into rounds. A caller enlists in the
 * waiting round after making its change, then awaits it; one caller per round leads, runs flush_
 * and publishes the result to the rest. If A is flushing while B and C wait, one of those two then
 * flushes for both.
 */
#include "tessaran_utils/serdeHandling/groupCommit.hpp"

#include <utility>

#include "platform/process/futex.hpp"

namespace serdeHandling {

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
        std::uint32_t seen = mine->phase.load(std::memory_order_acquire);
        if (seen == kDone) {
            return mine->result;
        }
        if (seen == kLeaderWanted) {
            if (mine->phase.compare_exchange_strong(seen, kFlushing, std::memory_order_acquire)) {
                return lead(*mine);
            }
            continue;  // another caller answered the hand-over; look at its phase again
        }
        platform::process::SleepWhile(mine->phase, seen);
    }
}

bool groupCommit::Finished(const ticket& mine) {
    return mine->phase.load(std::memory_order_acquire) == kDone;
}

bool groupCommit::takeIfIdle(const ticket& mine) {
    std::lock_guard lock(mutex_);
    if (mine != waiting_) {
        return false;
    }
    if (flushing_) {
        // Counted under the mutex so that the finishing leader knows somebody is there to take
        // over this round.
        ++mine->awaiting;
        return false;
    }
    // Nobody else can lead a round that is still waiting while no flush runs.
    flushing_ = true;
    // Closes the round before its flush starts; later callers join a new one, since this flush may
    // miss their changes.
    waiting_ = std::make_shared<round>();
    return true;
}

platform::Error groupCommit::lead(round& mine) {
    platform::Error result = flush_();
    ticket next;
    {
        std::lock_guard lock(mutex_);
        if (waiting_->awaiting > 0) {
            // flushing_ stays true through the hand-over, so no second flush can start in between.
            next = std::exchange(waiting_, std::make_shared<round>());
        } else {
            flushing_ = false;
        }
    }
    if (next) {
        next->phase.store(kLeaderWanted, std::memory_order_release);
        platform::process::WakeSleepers(next->phase, 1);
    }
    mine.result = result;
    // Stored after the result, so whoever sees kDone can read it without the mutex.
    mine.phase.store(kDone, std::memory_order_release);
    platform::process::WakeAllSleepers(mine.phase);
    return result;
}

}  // namespace serdeHandling
