/*
 * Appends log entries to one file and keeps it within a byte limit by renaming the full file to a
 * time-stamped backup and starting a fresh one. WriteEntries drives the work: makeRoom opens or
 * rotates the file, endOfRun gathers the entries that fit, and writeAll appends them in one go.
 * fd_ and size_ carry the state between these steps and are used without a lock, so calls on one
 * object must not overlap. A successful rotation asks for a clean-up, which runs on a detached
 * thread and finds the backups again by parsing the times in their names.
 */
#include "platform/logging/logfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/process/process.hpp"

namespace platform::logging {
namespace {

constexpr std::int64_t kMebibyte = 1048576;
constexpr std::int32_t kDefaultSizeMb = 100;
constexpr mode_t kDirectoryMode = 0744;
constexpr mode_t kDefaultFileMode = 0644;
// Both the length and the shape parseBackupTime demands: a '0' stands for any digit, every other
// character for itself. It has to match the stamp that BackupName formats, or the clean-up would
// no longer recognise the backups.
constexpr std::string_view kBackupTimePattern = "0000-00-00T00-00-00.000";

constexpr const char* kWriteTooLong = "write length {} exceeds maximum file size {}";
constexpr const char* kMakeDirectoriesFailed = "can't make directories for new logfile: {}";
constexpr const char* kRenameFailed = "can't rename log file: {}";
constexpr const char* kOpenNewFailed = "can't open new logfile: {}";
constexpr const char* kStatFailed = "error getting log file info: {}";
constexpr const char* kReadDirectoryFailed = "can't read log file directory: {}";

std::string systemError(std::string_view operation, const std::string& path, int error) {
    return fmt::format("{} {}: {}", operation, path,
                       std::error_code(error, std::generic_category()).message());
}

// The three parts joined in order give the file name back, which lets BackupName put the stamp
// between stem and extension.
struct NameParts {
    std::string directory;  // empty, or ending in '/'
    std::string stem;
    std::string extension;  // from the last '.' of the file name, or empty
};

// "logs/app.log" gives "logs/", "app" and ".log"; "app.tar.gz" gives "", "app.tar" and ".gz". Only
// dots after the last slash count, so a dot in a directory name never starts the extension.
NameParts splitName(const std::string& filename) {
    const auto slash = filename.rfind('/');
    const std::size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string base = filename.substr(baseStart);
    const auto dot = base.rfind('.');
    if (dot == std::string::npos) {
        return {filename.substr(0, baseStart), base, ""};
    }
    return {filename.substr(0, baseStart), base.substr(0, dot), base.substr(dot)};
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir -p with the log directory mode.
[[nodiscard]] Error makeDirectories(const std::string& directory) {
    if (directory.empty() || isDirectory(directory)) {
        return std::nullopt;
    }
    // Creates one prefix per slash; the search starts at 1 so that a leading '/' does not yield an
    // empty prefix. "/a/b/" makes "/a", then "/a/b", and stops because nothing follows the last
    // slash.
    for (std::size_t end = directory.find('/', 1);; end = directory.find('/', end + 1)) {
        const std::string prefix = directory.substr(0, end);
        if (::mkdir(prefix.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
            return systemError("mkdir", prefix, errno);
        }
        if (end == std::string::npos || end + 1 >= directory.size()) {
            break;
        }
    }
    // EEXIST was accepted above even where a plain file holds the name, so the result is checked
    // once more.
    if (!isDirectory(directory)) {
        return systemError("mkdir", directory, ENOTDIR);
    }
    return std::nullopt;
}

// Requires the characters in the range to exist and to be digits; parseBackupTime checks both
// against the pattern before it calls this.
int digitsAt(std::string_view text, std::size_t position, std::size_t count) {
    int value = 0;
    for (std::size_t i = position; i < position + count; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// In milliseconds, which hold any four-digit year and any age in days without overflow.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> parseBackupTime(
    std::string_view text) {
    // The equal length also keeps the indexing below and the fixed positions passed to digitsAt
    // within the text.
    if (text.size() != kBackupTimePattern.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digitWanted = kBackupTimePattern[i] == '0';
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (digitWanted ? !digit : text[i] != kBackupTimePattern[i]) {
            return std::nullopt;
        }
    }
    using namespace std::chrono;
    const year_month_day date{year{digitsAt(text, 0, 4)},
                              month{static_cast<unsigned>(digitsAt(text, 5, 2))},
                              day{static_cast<unsigned>(digitsAt(text, 8, 2))}};
    const int hour = digitsAt(text, 11, 2);
    const int minute = digitsAt(text, 14, 2);
    const int second = digitsAt(text, 17, 2);
    // The pattern admits any digits, so values such as month 13, 30 February or hour 24 are turned
    // away here.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    return sys_days{date} + hours{hour} + minutes{minute} + seconds{second} +
           milliseconds{digitsAt(text, 20, 3)};
}

}  // namespace

// Zero selects the default of 100, giving 104857600 bytes. The multiplication is done in 64 bits
// because kMebibyte is, so large settings do not overflow.
std::int64_t SizeLimit(std::int32_t maxSizeMb) {
    return (maxSizeMb == 0 ? kDefaultSizeMb : maxSizeMb) * kMebibyte;
}

// The stamp is in UTC and rounded down to the millisecond; "logs/app.log" becomes "logs/app-", the
// stamp, then ".log". The directory is kept, so the backup lies beside the log.
std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const NameParts parts = splitName(filename);
    const auto stamp = floor<milliseconds>(time);
    const auto midnight = floor<days>(stamp);
    const year_month_day date{midnight};
    const hh_mm_ss clock{stamp - midnight};
    return fmt::format("{}{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", parts.directory,
                       parts.stem, static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       clock.subseconds().count(), parts.extension);
}

namespace {

// The time comes from the name, not from the file system, so touching or copying a backup does not
// change its age.
struct Backup {
    std::chrono::sys_time<std::chrono::milliseconds> time;
    std::filesystem::path path;
};

// The backups of filename: regular files named by BackupName with a valid time.
[[nodiscard]] Error listBackups(const std::string& filename, std::vector<Backup>& backups) {
    namespace fs = std::filesystem;
    const NameParts parts = splitName(filename);
    const std::string directory = parts.directory.empty() ? "." : parts.directory;
    const std::string prefix = parts.stem + "-";
    std::error_code error;
    fs::directory_iterator entry(directory, error);
    if (error) {
        return fmt::format(kReadDirectoryFailed,
                           fmt::format("open {}: {}", directory, error.message()));
    }
    // Only a directory that cannot be opened is reported; an error while advancing ends the loop
    // with the backups found so far.
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // The length test keeps prefix and extension from overlapping in a short name, which would
        // make the subtraction below wrap around. The log itself is passed over because its stem
        // is not followed by '-' and a stamp.
        if (name.size() < prefix.size() + parts.extension.size() || !name.starts_with(prefix) ||
            !name.ends_with(parts.extension)) {
            continue;
        }
        const auto stamp = parseBackupTime(std::string_view(name).substr(
            prefix.size(), name.size() - prefix.size() - parts.extension.size()));
        std::error_code ignored;
        // An entry whose type cannot be determined counts as not regular and is left alone. With
        // the stamp check this also spares logs of similar name, such as "app-web.log" beside
        // "app.log".
        if (stamp && entry->is_regular_file(ignored)) {
            backups.push_back({*stamp, entry->path()});
        }
    }
    return std::nullopt;
}

}  // namespace

[[nodiscard]] Error RemoveOldBackups(const std::string& filename, std::chrono::hours maxAge,
                                     std::chrono::system_clock::time_point now) {
    std::vector<Backup> backups;
    if (Error error = listBackups(filename, backups)) {
        return error;
    }
    // A backup exactly maxAge old stays, since only times before the cutoff are removed. A file
    // that cannot be removed does not stop the loop or make the call fail.
    const auto cutoff = std::chrono::floor<std::chrono::milliseconds>(now) - maxAge;
    for (const Backup& backup : backups) {
        std::error_code ignored;
        if (backup.time < cutoff) {
            std::filesystem::remove(backup.path, ignored);
        }
    }
    return std::nullopt;
}

[[nodiscard]] Error RemoveExcessBackups(const std::string& filename, std::int32_t maxFiles) {
    std::vector<Backup> backups;
    if (Error error = listBackups(filename, backups)) {
        return error;
    }
    // A negative maxFiles removes nothing, while 0 removes every backup. The sign is tested first
    // because the cast would turn a negative number into a huge one.
    if (maxFiles < 0 || backups.size() <= static_cast<std::size_t>(maxFiles)) {
        return std::nullopt;
    }
    // Equal times (names differing only outside the time) keep their name order.
    std::ranges::sort(backups, [](const Backup& a, const Backup& b) {
        return a.time != b.time ? a.time > b.time : a.path > b.path;
    });
    // The newest come first after the sort, so the tail goes: with maxFiles 3 and five backups,
    // indices 3 and 4, the two oldest, are removed.
    for (std::size_t i = static_cast<std::size_t>(maxFiles); i < backups.size(); ++i) {
        std::error_code ignored;
        std::filesystem::remove(backups[i].path, ignored);
    }
    return std::nullopt;
}

// Shared with the clean-up task, which may outlive the writer; rotations during a running
// clean-up make it run once more instead of starting further tasks.
struct RotatingFile::CleanupState {
    // Guards both flags, which the writer's thread and the clean-up task read and change.
    std::mutex mutex;
    bool running = false;
    // Set only while running is true; the task clears it before each further round.
    bool again = false;
};

// Touches no file: the first write opens or creates the log, so an error in doing so is reported
// by that write.
RotatingFile::RotatingFile(std::string filename, std::int64_t limitBytes, std::int32_t maxAgeDays,
                           std::int32_t maxFiles, Clock clock)
    : filename_(std::move(filename)),
      limit_(limitBytes),
      maxAgeDays_(maxAgeDays),
      maxFiles_(maxFiles),
      clock_(std::move(clock)),
      cleanup_(std::make_shared<CleanupState>()) {}

// Does not wait for a running clean-up, which works on its own copies and on the shared state.
RotatingFile::~RotatingFile() {
    close();
}

// Passes the bytes on as a single entry, so there is at most one failure to return.
Error RotatingFile::Write(std::string_view bytes) {
    const std::size_t end = bytes.size();
    std::vector<std::string> failures = WriteEntries(bytes, std::span(&end, 1));
    if (failures.empty()) {
        return std::nullopt;
    }
    return std::move(failures.front());
}

// ends holds the offset just past each entry, in ascending order, and entry i begins where entry i
// - 1 ends. Each entry that is not fully written adds one failure, and the loop carries on with
// the next.
std::vector<std::string> RotatingFile::WriteEntries(std::string_view text,
                                                    std::span<const std::size_t> ends) {
    std::vector<std::string> failures;
    std::size_t first = 0;
    while (first < ends.size()) {
        const std::size_t begin = first == 0 ? 0 : ends[first - 1];
        if (auto failure = makeRoom(ends[first] - begin)) {
            failures.push_back(std::move(*failure));
            ++first;
            continue;
        }
        const std::size_t last = endOfRun(ends, first, begin);
        // writeAll advances size_ even when it fails part-way, so the difference afterwards tells
        // how far the write got.
        const std::int64_t sizeBefore = size_;
        auto failure = writeAll(text.substr(begin, ends[last - 1] - begin));
        if (!failure) {
            first = last;
            continue;
        }
        failures.push_back(std::move(*failure));
        // The entry the write broke off in is lost; the ones after it are tried again.
        const auto brokenAt = begin + static_cast<std::size_t>(size_ - sizeBefore);
        // Finds the first entry ending beyond the break and skips it. With ends 10, 25 and 40 and
        // 12 bytes written, the entry ending at 25 is lost and the one ending at 40 is next; with
        // exactly 10 bytes written the first entry is complete and the outcome is the same.
        first = static_cast<std::size_t>(
                    std::upper_bound(ends.begin() + static_cast<std::ptrdiff_t>(first),
                                     ends.begin() + static_cast<std::ptrdiff_t>(last), brokenAt) -
                    ends.begin()) +
                1;
    }
    return failures;
}

Error RotatingFile::makeRoom(std::size_t entryLength) {
    const auto length = static_cast<std::int64_t>(entryLength);
    // Tested first, so an entry that could never fit neither opens nor rotates the file.
    if (length > limit_) {
        return fmt::format(kWriteTooLong, length, limit_);
    }
    if (fd_ < 0) {
        return openExistingOrNew(length);
    }
    // The file may be filled exactly: at a limit of 100 with 90 bytes in it, an entry of 10 is
    // appended and one of 11 rotates first.
    if (size_ + length > limit_) {
        return rotate();
    }
    return std::nullopt;
}

// The entries from first on that fit in the open file together; the first one fits already.
std::size_t RotatingFile::endOfRun(std::span<const std::size_t> ends, std::size_t first,
                                   std::size_t begin) const {
    std::size_t last = first + 1;
    // ends[last] - begin is the length of the whole run, not of one entry. With limit 100, size_
    // 70, begin 0 and ends 10, 25 and 45, the totals are 80, 95 and 115, so the run holds two
    // entries.
    while (last < ends.size() && size_ + static_cast<std::int64_t>(ends[last] - begin) <= limit_) {
        ++last;
    }
    return last;
}

// Reached whenever no file is open: at the first write and after a rotation that failed. An
// existing log is continued, with its present size as the starting size_.
Error RotatingFile::openExistingOrNew(std::int64_t writeLength) {
    struct stat info {};
    if (::stat(filename_.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return openNew();
        }
        return fmt::format(kStatFailed, systemError("stat", filename_, errno));
    }
    // Stricter than the test for an open file: reaching the limit exactly already rotates here.
    if (info.st_size + writeLength >= limit_) {
        return rotate();
    }
    const int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        return fmt::format(kOpenNewFailed, systemError("open", filename_, errno));
    }
    fd_ = fd;
    size_ = info.st_size;
    return std::nullopt;
}

// If openNew fails, fd_ stays at -1, so the next entry goes through openExistingOrNew and tries
// again. The clean-up is asked for only once the new file is open.
Error RotatingFile::rotate() {
    close();
    if (auto failure = openNew()) {
        return failure;
    }
    requestCleanup();
    return std::nullopt;
}

Error RotatingFile::openNew() {
    if (auto failure = makeDirectories(splitName(filename_).directory)) {
        return fmt::format(kMakeDirectoriesFailed, *failure);
    }
    mode_t mode = kDefaultFileMode;
    struct stat old {};
    const bool existed = ::stat(filename_.c_str(), &old) == 0;
    // errno is still that of the stat above, so nothing that could change it may come between the
    // two.
    if (!existed && errno != ENOENT) {
        return fmt::format(kStatFailed, systemError("stat", filename_, errno));
    }
    if (existed) {
        // Keeps the permission bits alone, dropping the file type, so that the new log is as
        // accessible as the one it replaces.
        mode = old.st_mode & 0777;
        const std::string backup = freeBackupName();
        if (::rename(filename_.c_str(), backup.c_str()) != 0) {
            return fmt::format(kRenameFailed,
                               systemError("rename", filename_ + " " + backup, errno));
        }
    }
    const int fd =
        ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) {
        return fmt::format(kOpenNewFailed, systemError("open", filename_, errno));
    }
    // The umask must not narrow the bits carried over; our own new file accepts the call, and a
    // file with narrower bits still takes the log.
    static_cast<void>(::fchmod(fd, mode));
    if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        // Only a privileged process may give the file away; otherwise it stays ours.
        [[maybe_unused]] const int ignored = ::fchown(fd, old.st_uid, old.st_gid);
    }
    fd_ = fd;
    size_ = 0;
    return std::nullopt;
}

// Handles short writes by going on with the rest, and interrupted ones by repeating them. size_
// grows with each part written, which WriteEntries relies on to find the broken entry.
Error RotatingFile::writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return systemError("write", filename_, errno);
        }
        size_ += written;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

void RotatingFile::close() {
    if (fd_ >= 0) {
        // Every write went straight to the file: a failed close has nothing left to lose.
        static_cast<void>(::close(fd_));
        // Marks the file as closed, which makes a second call harmless and sends the next makeRoom
        // to openExistingOrNew.
        fd_ = -1;
    }
}

// Two rotations within one millisecond must not overwrite the earlier backup.
std::string RotatingFile::freeBackupName() const {
    // Moves the stamp on by a millisecond until a name is free, so a backup's time can lie
    // slightly after the rotation.
    for (auto time = clock_();; time += std::chrono::milliseconds(1)) {
        std::string name = BackupName(filename_, time);
        struct stat info {};
        // lstat sees a symbolic link itself, so even a dangling one counts as taken. Any failure
        // ends the search; if the path is unusable, the rename in openNew reports it.
        if (::lstat(name.c_str(), &info) != 0) {
            return name;
        }
    }
}

void RotatingFile::requestCleanup() {
    // A limit of zero or less is switched off; with both off no thread is started.
    if (maxAgeDays_ <= 0 && maxFiles_ <= 0) {
        return;
    }
    {
        std::lock_guard lock(cleanup_->mutex);
        if (cleanup_->running) {
            cleanup_->again = true;
            return;
        }
        cleanup_->running = true;
    }
    const auto maxAge = std::chrono::hours(24) * maxAgeDays_;
    // Captures copies and the shared state instead of this, because the object may be gone while
    // the task runs.
    auto task = [state = cleanup_, filename = filename_, maxAge, maxFiles = maxFiles_,
                 clock = clock_] {
        for (;;) {
            // Clean-up is best effort: a backup that stays is tried again after the next
            // rotation.
            if (maxAge.count() > 0) {
                static_cast<void>(RemoveOldBackups(filename, maxAge, clock()));
            }
            if (maxFiles > 0) {
                static_cast<void>(RemoveExcessBackups(filename, maxFiles));
            }
            // Testing again and clearing running happen under one lock, so a rotation either sets
            // again in time for another round or finds running false and starts a new task. No
            // request falls between the two.
            std::lock_guard lock(state->mutex);
            if (!state->again) {
                state->running = false;
                return;
            }
            state->again = false;
        }
    };
    try {
        // Detached, so neither a write nor the destructor waits for files to be removed.
        process::Spawn(std::move(task)).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the next rotation tries the clean-up again.
        std::lock_guard lock(cleanup_->mutex);
        // Without this reset every later request would believe a task was active and merely set
        // again.
        cleanup_->running = false;
    }
}

}  // namespace platform::logging
