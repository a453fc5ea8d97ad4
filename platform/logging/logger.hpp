#pragma once
// A leveled logger. Entries are formatted outside the lock and queued under it; one writer
// thread of the logger's own writes what is queued, batch after batch, so that a thread that
// logs never waits for the disk unless the queue is full. Under load the writer lets a batch
// gather for a moment after each write of several entries, so that many entries go out in one
// write; at a lower rate it writes each entry as it comes. Lines of concurrent threads never
// interleave and keep the order they were queued in. The process-wide logger of logging.hpp is one
// of these.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/logging/logfile.hpp"
#include "platform/logging/logging.hpp"

namespace platform::logging {

class Logger {
  public:
    Logger() = default;
    // Writes what is queued, then ends the writer.
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Until then entries go straight to standard error.
    void Setup(const FileOptions& options, Clock clock = std::chrono::system_clock::now);
    // Queues the entry for the writer; waits only while the queue is full. Before Setup it
    // returns once the entry is on standard error.
    void Write(Level level, std::string_view message, std::string_view reason = {});
    // Waits until every entry queued before the call is written; false when time ran out first.
    bool Flush(std::chrono::milliseconds limit);

  private:
    class Batch {
      public:
        void Add(std::string_view entry);
        void Clear();
        bool Empty() const { return ends_.empty(); }
        std::size_t Count() const { return ends_.size(); }
        std::size_t Bytes() const { return text_.size(); }
        const std::string& Text() const { return text_; }
        const std::vector<std::size_t>& Ends() const { return ends_; }

      private:
        std::string text_;
        std::vector<std::size_t> ends_;  // end offset of each entry in text_
    };

    void runWriter();
    void gather(std::unique_lock<std::mutex>& lock);
    void writeOut(const Batch& batch);

    std::mutex mutex_;
    std::condition_variable queuedSome_;  // for the writer: entries queued, a flush, the end
    std::condition_variable progress_;    // for the others: a batch written
    Batch queued_;
    Batch inFlight_;  // only the writer touches it
    std::uint64_t queuedCount_ = 0;
    std::uint64_t writtenCount_ = 0;
    std::uint64_t flushTarget_ = 0;  // the writer gathers no longer while behind it
    bool writerIdle_ = false;
    bool writing_ = false;
    bool stopping_ = false;
    // Replaced only while nobody writes, so the writer uses them without the lock.
    std::unique_ptr<RotatingFile> file_;
    bool toConsole_ = false;
    std::thread writer_;
};

}  // namespace platform::logging
