#include "tessaran_utils/serdeHandling/groupCommit.hpp"

#include <utility>

namespace serdeHandling {

platform::Error groupCommit::Commit() {
    return Await(Enlist());
}

groupCommit::ticket groupCommit::Enlist() {
    std::lock_guard lock(mutex_);
    return waiting_;
}

platform::Error groupCommit::Await(const ticket& mine) {
    std::unique_lock lock(mutex_);
    while (!mine->done) {
        if (flushing_) {
            finished_.wait(lock);
            continue;
        }
        // No round runs, so none has taken `mine` yet: this caller leads it.
        const std::shared_ptr<round> led = std::exchange(waiting_, std::make_shared<round>());
        flushing_ = true;
        lock.unlock();
        platform::Error result = flush_();
        lock.lock();
        led->result = std::move(result);
        led->done = true;
        flushing_ = false;
        finished_.notify_all();
    }
    return mine->result;
}

}  // namespace serdeHandling
