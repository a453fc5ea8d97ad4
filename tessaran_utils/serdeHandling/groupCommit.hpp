#pragma once
// Group commit: concurrent callers share one flush (an fsync of a directory, an fdatasync of a
// journal) instead of issuing one each.
//
// Design: callers line up for "the next round". The first caller that finds no round running
// becomes its leader: it takes the round waiting for callers, opens a fresh one for everybody
// who arrives later, runs the flush without holding the mutex, and publishes the result into the
// round it took. Every other caller of that round sleeps until the round is done and returns the
// same result. A caller joins only the round that starts after its call began, so the flush it
// waits for was issued after everything it wrote before calling (its rename, its record) had
// finished: a flush covers exactly the work of the callers that joined before it started. Rounds
// are shared objects, so a caller reads its own round's result even when later rounds have
// finished meanwhile; they run one at a time, in order.
#include <condition_variable>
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

    struct round {
        bool done = false;
        platform::Error result;
    };
    using ticket = std::shared_ptr<const round>;

    // Returns once a flush that started after this call began has finished, with its error.
    [[nodiscard]] platform::Error Commit();
    // The round that the next flush will cover.
    ticket Enlist();
    // Returns once the ticket's round has finished (leading it when no flush runs), with its
    // error.
    [[nodiscard]] platform::Error Await(const ticket& mine);

  private:
    flushOperation flush_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::shared_ptr<round> waiting_ = std::make_shared<round>();
    bool flushing_ = false;
};

}  // namespace serdeHandling
