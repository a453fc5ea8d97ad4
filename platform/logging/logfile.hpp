#pragma once
// The log file: opened at the first write, rotated to a time-stamped backup before it would
// grow beyond its size limit, with backups past their age or beyond their number removed by a
// separate task.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/error.hpp"

namespace platform::logging {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The size limit in bytes for a setting in MiB: 0 means 100 MiB; a negative setting gives a
// negative limit, which every write exceeds.
std::int64_t SizeLimit(std::int32_t maxSizeMb);

// <name without extension>-<UTC YYYY-MM-DDTHH-MM-SS.mmm><extension>, in the log file's directory.
std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point time);

// Removes the backups of filename whose name time lies more than maxAge before now. Files that
// cannot be removed are left; only an unreadable directory is reported.
[[nodiscard]] Error RemoveOldBackups(const std::string& filename, std::chrono::hours maxAge,
                                     std::chrono::system_clock::time_point now);

// Removes all but the maxFiles newest backups of filename (by their name time); a negative
// maxFiles removes none. Errors as RemoveOldBackups.
[[nodiscard]] Error RemoveExcessBackups(const std::string& filename, std::int32_t maxFiles);

// Not for concurrent use: only the logger's writer of the moment calls it.
class RotatingFile {
  public:
    // maxAgeDays and maxFiles of 0 or less set no bound.
    RotatingFile(std::string filename, std::int64_t limitBytes, std::int32_t maxAgeDays,
                 std::int32_t maxFiles, Clock clock = std::chrono::system_clock::now);
    ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // Writes the bytes whole, rotating first when they would not fit.
    [[nodiscard]] Error Write(std::string_view bytes);

    // Writes consecutive entries of text, entry i ending at offset ends[i], exactly as one Write
    // each would, but with one write for every run of entries that fit in the file together.
    // Returns the failure of every entry that is lost, in order.
    std::vector<std::string> WriteEntries(std::string_view text, std::span<const std::size_t> ends);

  private:
    struct CleanupState;

    // Refuses an entry longer than the limit; otherwise opens or rotates the file so that the
    // entry fits.
    [[nodiscard]] Error makeRoom(std::size_t entryLength);
    std::size_t endOfRun(std::span<const std::size_t> ends, std::size_t first,
                         std::size_t begin) const;
    [[nodiscard]] Error openExistingOrNew(std::int64_t writeLength);
    [[nodiscard]] Error rotate();
    [[nodiscard]] Error openNew();
    [[nodiscard]] Error writeAll(std::string_view bytes);
    void close();
    std::string freeBackupName() const;
    void requestCleanup();

    const std::string filename_;
    const std::int64_t limit_;
    const std::int32_t maxAgeDays_;
    const std::int32_t maxFiles_;
    const Clock clock_;
    const std::shared_ptr<CleanupState> cleanup_;
    int fd_ = -1;
    std::int64_t size_ = 0;
};

}  // namespace platform::logging
