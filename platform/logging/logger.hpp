#pragma once
// A leveled logger. Entries are formatted outside the lock and queued under it; a thread that
// finds nobody writing becomes the writer and writes what is queued, batch after batch, with as
// few writes as the log file allows, while the others return at once. Lines of concurrent
// threads never interleave and keep the order they were queued in. The process-wide logger of
// logging.hpp is one of these.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logging/logfile.hpp"
#include "platform/logging/logging.hpp"

namespace platform::logging {

class Logger {
  public:
    // Until then entries go straight to standard error.
    void Setup(const FileOptions& options, Clock clock = std::chrono::system_clock::now);
    // Returns once the entry is written, or at once when another thread is writing and will
    // write it too.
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

    void offerToTakeOver(std::unique_lock<std::mutex>& lock);
    void serve(std::unique_lock<std::mutex>& lock);
    void writeRound(std::unique_lock<std::mutex>& lock);
    void finishRound(std::unique_lock<std::mutex>& lock);
    void stopServing();
    void writeOut(const Batch& batch);

    std::mutex mutex_;
    std::condition_variable progress_;  // a batch written, the duty passed on or given up
    Batch queued_;
    Batch inFlight_;  // only the writer touches it
    std::uint64_t queuedCount_ = 0;
    std::uint64_t writtenCount_ = 0;
    bool writing_ = false;
    int rounds_ = 0;  // batches written by the current writer
    bool successorWaiting_ = false;
    bool handedOver_ = false;
    // Replaced only while nobody writes, so the writer uses them without the lock.
    std::unique_ptr<RotatingFile> file_;
    bool toConsole_ = false;
};

}  // namespace platform::logging
