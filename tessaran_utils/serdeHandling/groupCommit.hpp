#pragma once
// Group commit: concurrent callers share one flush (an fsync of a directory, an fdatasync of a
// journal) instead of issuing one each.
//
// Design: callers enlist in "the next round" and then await it, or do both at once in Commit. A
// caller enlists only in a round whose flush starts after the enlisting, so the flush it waits
// for was issued after everything it wrote before enlisting (its rename, its record) had
// finished: a flush covers exactly the work of the callers that enlisted before it started.
// Rounds run one at a time, in order; they are shared objects, so a ticket reads its own round's
// result even when later rounds have finished meanwhile.
//
// An awaiting caller whose round is still the waiting one while no flush runs leads it at once:
// it takes the round, opens a fresh one for everybody who enlists later, and runs the flush
// without holding the mutex. An awaiting caller whose round waits behind a running flush is
// counted in it; every other caller of a taken round just sleeps. When a flush ends, its leader
// takes the next round if anybody awaits it (so that nobody enlists in it any more) and calls one
// of its callers to lead it; otherwise it leaves the round open for the first caller that awaits
// it. Then the leader publishes its result and wakes its round's callers, who return without
// touching the mutex again: woken callers never queue for it. Callers sleep on the round's phase
// word with a futex and do not spin: dozens of callers spinning or yielding on a few CPUs would
// take the CPU from the leader they wait for (std::atomic::wait spins and yields first).
#include <atomic>
#include <cstdint>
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
    // The round that the next flush will cover.
    [[nodiscard]] ticket Enlist();
    // Returns once the ticket's round has finished (leading it when no flush runs), with its
    // error. A ticket may be awaited more than once.
    [[nodiscard]] platform::Error Await(const ticket& mine);
    // Whether the ticket's round has finished, so that Await returns at once.
    [[nodiscard]] static bool Finished(const ticket& mine);

    enum phase : std::uint32_t {
        kOpen,          // callers enlist in it, or it is taken by a caller that leads it at once
        kLeaderWanted,  // handed on by the flush before it: one of its callers is to lead it
        kFlushing,      // led by the caller that answered the hand-over
        kDone,          // the result is published
    };
    struct round {
        std::atomic<std::uint32_t> phase{kOpen};  // the futex word its callers sleep on
        int awaiting = 0;        // callers asleep in it while it waits; under mutex_
        platform::Error result;  // written before the phase turns kDone
    };

  private:
    // Takes the ticket's round when it is still waiting while no flush runs; counts the caller in
    // it when it waits behind a running flush.
    [[nodiscard]] bool takeIfIdle(const ticket& mine);
    // Runs the flush of a round taken from waiting_, hands the next round on and publishes.
    [[nodiscard]] platform::Error lead(round& mine);

    flushOperation flush_;
    std::mutex mutex_;
    ticket waiting_ = std::make_shared<round>();
    bool flushing_ = false;  // a round is taken and its flush not yet ended; under mutex_
};

}  // namespace serdeHandling
