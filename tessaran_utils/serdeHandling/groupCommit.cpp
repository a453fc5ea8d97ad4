#include "tessaran_utils/serdeHandling/groupCommit.hpp"

namespace serdeHandling {

platform::Error groupCommit::Commit() {
    std::unique_lock lock(mutex_);
    const std::shared_ptr<round> mine = waiting_;
    while (!mine->done) {
        if (flushing_) {
            finished_.wait(lock);
            continue;
        }
        // No round runs, so none has taken `mine` yet: this caller leads it.
        flushing_ = true;
        waiting_ = std::make_shared<round>();
        lock.unlock();
        platform::Error result = flush_();
        lock.lock();
        mine->result = std::move(result);
        mine->done = true;
        flushing_ = false;
        finished_.notify_all();
    }
    return mine->result;
}

}  // namespace serdeHandling
