/*
 * Keeps a reply's queue, counters and flags under one mutex and signals the connection through a
 * waker. Write and End change the state and call wakeIfDue, which stays silent after its first
 * call until Take or Attach re-arms it. Bytes count as queued until Delivered moves them to the
 * sent total.
 */
#include "platform/http/openReply.hpp"

#include <utility>

namespace platform::http {

bool OpenReply::Write(SharedBytes bytes) {
    std::unique_lock lock(mutex_);
    if (ended_ || closed_) {
        return false;
    }
    queued_ += bytes->size();
    queue_.push_back(std::move(bytes));
    wakeIfDue(lock);
    return true;
}

void OpenReply::End(int status) {
    std::unique_lock lock(mutex_);
    if (ended_ || closed_) {
        return;
    }
    ended_ = true;
    status_ = status;
    wakeIfDue(lock);
}

std::size_t OpenReply::Queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

std::uint64_t OpenReply::Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

bool OpenReply::Closed() const {
    std::lock_guard lock(mutex_);
    return closed_ || ended_;
}

void OpenReply::Attach(std::function<void()> waker) {
    std::unique_lock lock(mutex_);
    waker_ = std::move(waker);
    // A new waker starts unwoken; otherwise a call made to an earlier one would silence it.
    woken_ = false;
    if (!queue_.empty() || ended_) {
        wakeIfDue(lock);
    }
}

OpenReply::Taken OpenReply::Take() {
    std::lock_guard lock(mutex_);
    woken_ = false;
    Taken taken;
    taken.bytes.swap(queue_);
    taken.ended = ended_;
    taken.status = status_;
    return taken;
}

void OpenReply::Delivered(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    queued_ -= bytes;
    sent_ += bytes;
}

void OpenReply::MarkClosed() {
    // Declared before the lock, so it is destroyed after the mutex is released.
    std::function<void()> waker;
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    queued_ = 0;
    // Released outside the lock: the waker may hold the last reference to the connection.
    waker.swap(waker_);
}

// Calls the waker once per Take, outside the lock.
void OpenReply::wakeIfDue(std::unique_lock<std::mutex>& lock) {
    if (woken_ || !waker_) {
        return;
    }
    woken_ = true;
    // Copied because Attach or MarkClosed may replace waker_ once the mutex is free.
    const std::function<void()> waker = waker_;
    lock.unlock();
    waker();
}

}  // namespace platform::http
