#pragma once
// Group commit: concurrent callers share one flush (an fsync of a directory, an fdatasync of a
// journal) instead of issuing one each.
//
// Design: callers line up for "the next round". A caller that finds no flush running leads its
// round at once: it takes the round waiting for callers, opens a fresh one for everybody who
// arrives later, and runs the flush without holding the mutex. Callers that find a flush running
// join the waiting round and sleep on its phase, never on the mutex. When a flush ends, its
// leader takes the next round (if anybody joined it), so that no caller can join it any more,
// and calls exactly one of its callers to lead it; then it publishes its own result and wakes its
// round's callers, who return without touching the mutex again. Callers sleep on the phase word
// with a futex and no spinning: dozens of them spinning or yielding on a few CPUs would take the
// CPU from the leader they wait for. A caller joins only a round
// whose flush starts after its call began, so the flush it waits for was issued after
// everything it wrote before calling (its rename, its record) had finished: a flush covers
// exactly the work of the callers that joined before it started. Rounds are shared objects, so
// a caller reads its own round's result even when later rounds have finished meanwhile; they
// run one at a time, in order.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/process/error.hpp"

namespace serdeHandling {

class groupCommit {
  public:
    using flushOperation = std::function<platform::Error()>;

    explicit groupCommit(flushOperation flush) : flush_(std::move(flush)) {}
    groupCommit(const groupCommit&) = delete;
    groupCommit& operator=(const groupCommit&) = delete;

    // Returns once a flush that started after this call began has finished, with its error.
    [[nodiscard]] platform::Error Commit();

  private:
    enum phase : int {
        kOpen,          // callers join it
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

    // Runs the flush of a round taken from waiting_, hands the next round on and publishes.
    [[nodiscard]] platform::Error lead(const std::shared_ptr<round>& mine);

    flushOperation flush_;
    std::mutex mutex_;
    std::shared_ptr<round> waiting_ = std::make_shared<round>();
    bool flushing_ = false;  // a round is taken and not yet handed on; under mutex_
};

}  // namespace serdeHandling
