#include "platform/logging/logger.hpp"

#include <fmt/format.h>

#include <utility>

#include "platform/logging/layout.hpp"
#include "platform/process/process.hpp"

namespace platform::logging {
namespace {

constexpr const char* kWriteFailed = "Failed to write to log, {}\n";

// Beyond this much queued text a thread waits for the writer instead of queueing more, so that a
// slow disk holds the loggers back rather than filling the memory.
constexpr std::size_t kMaxQueuedBytes = std::size_t{1} << 20;

// Batches a writer writes before it hands the duty to the next thread that logs, so that no
// thread keeps writing for the others without end.
constexpr int kWriterRounds = 8;

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The lock is held for the copy of one entry: spinning a little is cheaper than sleeping in the
// kernel and being woken again.
std::unique_lock<std::mutex> lockBriefly(std::mutex& mutex) {
    constexpr int kSpins = 40;
    for (int spin = 0; spin < kSpins; ++spin) {
        if (mutex.try_lock()) {
            return std::unique_lock(mutex, std::adopt_lock);
        }
        cpuRelax();
    }
    return std::unique_lock(mutex);
}

}  // namespace

void Logger::Batch::Add(std::string_view entry) {
    text_.append(entry);
    ends_.push_back(text_.size());
}

void Logger::Batch::Clear() {
    text_.clear();
    ends_.clear();
}

void Logger::Setup(const FileOptions& options, Clock clock) {
    auto file = std::make_unique<RotatingFile>(options.filename, SizeLimit(options.maxSizeMb),
                                               options.maxAgeDays, std::move(clock));
    std::unique_lock lock(mutex_);
    progress_.wait(lock, [this] { return !writing_; });
    file_.swap(file);
    toConsole_ = options.toConsole;
}

void Logger::Write(Level level, std::string_view message, std::string_view reason) {
    fmt::memory_buffer line;
    AppendEntry(line, level, message, reason);
    const std::string_view entry(line.data(), line.size());
    std::unique_lock lock = lockBriefly(mutex_);
    if (!file_) {
        process::WriteStderr(entry);
        return;
    }
    progress_.wait(lock, [this] { return !writing_ || queued_.Bytes() < kMaxQueuedBytes; });
    queued_.Add(entry);
    ++queuedCount_;
    if (!writing_) {
        writing_ = true;
        rounds_ = 0;
        serve(lock);
        return;
    }
    if (rounds_ >= kWriterRounds && !successorWaiting_) {
        offerToTakeOver(lock);
    }
}

bool Logger::Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queuedCount_;
    return progress_.wait_for(lock, limit, [&] { return writtenCount_ >= target; });
}

// The writer has served its rounds: wait for its batch in progress and take the duty over.
void Logger::offerToTakeOver(std::unique_lock<std::mutex>& lock) {
    successorWaiting_ = true;
    progress_.wait(lock, [this] { return !successorWaiting_; });
    if (!handedOver_) {
        return;  // the writer found nothing left to write
    }
    handedOver_ = false;
    serve(lock);
}

// Called with writing_ set; writes until nothing is queued or a successor takes over.
void Logger::serve(std::unique_lock<std::mutex>& lock) {
    while (!queued_.Empty()) {
        if (rounds_ >= kWriterRounds && successorWaiting_) {
            // The successor's rounds start now, so nobody else volunteers before it wakes.
            rounds_ = 0;
            successorWaiting_ = false;
            handedOver_ = true;
            progress_.notify_all();
            return;
        }
        writeRound(lock);
    }
    stopServing();
}

void Logger::writeRound(std::unique_lock<std::mutex>& lock) {
    std::swap(queued_, inFlight_);
    ++rounds_;
    lock.unlock();
    try {
        writeOut(inFlight_);
    } catch (...) {
        // Nobody would write again otherwise: the next thread that logs becomes the writer.
        finishRound(lock);
        stopServing();
        throw;
    }
    finishRound(lock);
}

void Logger::finishRound(std::unique_lock<std::mutex>& lock) {
    const std::size_t count = inFlight_.Count();
    inFlight_.Clear();
    lock.lock();
    writtenCount_ += count;
    progress_.notify_all();
}

void Logger::stopServing() {
    writing_ = false;
    successorWaiting_ = false;
    progress_.notify_all();
}

// Standard output first, then the file; one failure line on standard error per lost entry.
void Logger::writeOut(const Batch& batch) {
    if (toConsole_) {
        process::WriteStdout(batch.Text());
    }
    for (const auto& failure : file_->WriteEntries(batch.Text(), batch.Ends())) {
        process::WriteStderr(fmt::format(kWriteFailed, failure));
    }
}

}  // namespace platform::logging
