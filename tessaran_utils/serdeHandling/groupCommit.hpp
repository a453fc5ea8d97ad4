#pragma once
// Group commit: concurrent callers share one flush (an fsync of a directory, an fdatasync of a
// journal) instead of issuing one each.
//
// Design: callers enlist in "the next round" and then await it, or do both at once in Commit. An
// awaiting caller whose round is still the waiting one while no flush runs leads it at once: it
// takes the round, opens a fresh one for everybody who enlists later, and runs the flush without
// holding the mutex. Callers of a round that is already taken, or that waits behind a running
// flush, sleep on its phase, never on the mutex. When a flush ends, its leader takes the next
// round (if anybody enlisted in it), so that nobody can enlist in it any more, and calls exactly
// one of its callers to lead it; then it publishes its own result and wakes its round's callers,
// who return without touching the mutex again. Every enlisted caller awaits its round, so a round
// handed on always finds its leader. Callers sleep on the phase word with a futex and no spinning:
// dozens of them spinning or yielding on a few CPUs would take the CPU from the leader they wait
// for (std::atomic::wait spins and yields first). A caller enlists only in a round whose flush
// starts after the enlisting, so the flush it waits for was issued after everything it wrote
// before enlisting (its rename, its record) had finished: a flush covers exactly the work of the
// callers that enlisted before it started. Rounds are shared objects, so a ticket reads its own
// round's result even when later rounds have finished meanwhile; they run one at a time, in order.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/process/error.hpp"

namespace serdeHandling {

class groupCommit {
  public:
    using flushOperation = std::function<platform::Error()>;
    struct round;
    using ticket = std::shared_ptr<round>;

    explicit groupCommit(flushOperation flush) : flush_(std::move(flush)) {}
    groupCommit(const groupCommit&) = delete;
    groupCommit& operator=(const groupCommit&) = delete;

    // Returns once a flush that started after this call began has finished, with its error.
    [[nodiscard]] platform::Error Commit();
    // The round that the next flush will cover; the caller must await it.
    [[nodiscard]] ticket Enlist();
    // Returns once the ticket's round has finished (leading it when no flush runs), with its
    // error. A ticket may be awaited more than once.
    [[nodiscard]] platform::Error Await(const ticket& mine);

    enum phase : int {
        kOpen,          // callers enlist in it
        kLeaderWanted,  // taken: the flush before it ended, one of its callers is to lead it
        kFlushing,
        kDone,  // the result is published
    };
    struct round {
        // Read and written through std::atomic_ref; a plain int, so that it is the futex word.
        alignas(std::atomic_ref<int>::required_alignment) int phase = kOpen;
        int callers = 0;         // under mutex_
        platform::Error result;  // written before the phase turns kDone
    };

  private:
    // Runs the flush of a round taken from waiting_, hands the next round on and publishes.
    [[nodiscard]] platform::Error lead(const ticket& mine);

    flushOperation flush_;
    std::mutex mutex_;
    ticket waiting_ = std::make_shared<round>();
    bool flushing_ = false;  // a round is taken and not yet handed on; under mutex_
};

}  // namespace serdeHandling
