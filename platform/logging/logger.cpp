#include "platform/logging/logger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/logging/layout.hpp"
#include "platform/process/process.hpp"

namespace platform::logging {
namespace {

constexpr const char* kWriteFailed = "Failed to write to log, {}\n";

// Beyond this much queued text a thread waits for the writer instead of queueing more, so that a
// slow disk holds the loggers back rather than filling the memory.
constexpr std::size_t kMaxQueuedBytes = std::size_t{1} << 20;

// Under load (the last batch had this many entries and went out a moment ago) a batch gathers
// this long, or up to this size, before it is written: each write and each wake-up of the writer
// costs about as much as the text of a few entries.
constexpr std::size_t kBusyBatchEntries = 4;
constexpr auto kGatherTime = std::chrono::milliseconds(2);
constexpr std::size_t kFullBatchBytes = 64 * 1024;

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

Logger::~Logger() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queuedSome_.notify_one();
    if (writer_.joinable()) {
        writer_.join();
    }
}

void Logger::Setup(const FileOptions& options, Clock clock) {
    auto file =
        std::make_unique<RotatingFile>(options.filename, SizeLimit(options.maxSizeMb),
                                       options.maxAgeDays, options.maxFiles, std::move(clock));
    std::unique_lock lock(mutex_);
    progress_.wait(lock, [this] { return !writing_; });
    file_.swap(file);
    toConsole_ = options.toConsole;
    if (!writer_.joinable()) {
        writer_ = process::Spawn([this] { runWriter(); });
    }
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
    progress_.wait(lock, [this] { return queued_.Bytes() < kMaxQueuedBytes; });
    const bool wasShort = queued_.Bytes() < kFullBatchBytes;
    queued_.Add(entry);
    ++queuedCount_;
    // The writer waits for its first entry, or gathers and the batch just became full.
    if (writerIdle_ || (wasShort && queued_.Bytes() >= kFullBatchBytes)) {
        writerIdle_ = false;
        lock.unlock();
        queuedSome_.notify_one();
    }
}

bool Logger::Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queuedCount_;
    if (writtenCount_ >= target) {
        return true;
    }
    flushTarget_ = std::max(flushTarget_, target);
    queuedSome_.notify_one();
    return progress_.wait_for(lock, limit, [&] { return writtenCount_ >= target; });
}

void Logger::runWriter() {
    std::unique_lock lock(mutex_);
    auto lastWrite = std::chrono::steady_clock::time_point();
    std::size_t lastCount = 0;
    for (;;) {
        writerIdle_ = true;
        queuedSome_.wait(lock, [this] { return stopping_ || !queued_.Empty(); });
        writerIdle_ = false;
        if (queued_.Empty()) {
            return;
        }
        if (lastCount >= kBusyBatchEntries &&
            std::chrono::steady_clock::now() - lastWrite < kGatherTime) {
            gather(lock);
        }
        std::swap(queued_, inFlight_);
        writing_ = true;
        lock.unlock();
        progress_.notify_all();  // room in the queue again
        writeOut(inFlight_);
        const std::size_t count = inFlight_.Count();
        lastCount = count;
        inFlight_.Clear();
        lastWrite = std::chrono::steady_clock::now();
        lock.lock();
        writing_ = false;
        writtenCount_ += count;
        progress_.notify_all();
    }
}

// The last write was large and a moment ago: more entries are on their way, so wait for a
// fuller batch unless someone waits for the ones queued.
void Logger::gather(std::unique_lock<std::mutex>& lock) {
    queuedSome_.wait_for(lock, kGatherTime, [this] {
        return stopping_ || queued_.Bytes() >= kFullBatchBytes || flushTarget_ > writtenCount_ ||
               queued_.Bytes() >= kMaxQueuedBytes;
    });
}

// Standard output first, then the file; one failure line on standard error per lost entry. A
// failure of its own does not end the writer: the entries are lost, as a failed write loses
// them.
void Logger::writeOut(const Batch& batch) {
    if (toConsole_) {
        process::WriteStdout(batch.Text());
    }
    for (const auto& failure : file_->WriteEntries(batch.Text(), batch.Ends())) {
        process::WriteStderr(fmt::format(kWriteFailed, failure));
    }
}

}  // namespace platform::logging
