#pragma once
// The process-wide leveled logger (threshold info unless SetThreshold says otherwise). Until
// Setup it writes to standard error;
// afterwards to the size-rotated log file, with an optional copy to standard output first.
// Each entry is formatted outside the lock and written whole; entries of threads logging at the
// same time go out together. Ending the process through process::Exit waits (at most two
// seconds) until the entries queued so far are written.
#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::logging {

enum class Level : std::uint8_t { Debug, Info, Warning, Error, Fatal };
inline constexpr std::size_t kLevelCount = 5;

// "debug", "info", "warning" or "error"; anything else is no threshold.
std::optional<Level> ParseThreshold(std::string_view name);
// Entries below the threshold are dropped before they are formatted; fatal entries are always
// written.
void SetThreshold(Level level);

namespace detail {
inline std::atomic<Level> threshold{Level::Info};
}  // namespace detail

inline bool Enabled(Level level) {
    return level >= detail::threshold.load(std::memory_order_relaxed);
}

// Entries of this level handed to the logger since the start (dropped ones not counted).
std::uint64_t EntriesLogged(Level level);

struct FileOptions {
    std::string filename;     // path of the current log file
    std::int32_t maxSizeMb;   // rotation size in MiB; 0 means 100, negative fails every write
    std::int32_t maxAgeDays;  // backups older than this many days are removed; 0 keeps all
    bool toConsole;           // copy every entry to standard output before the file
    std::int32_t maxFiles;    // only this many newest backups are kept; 0 keeps all
};

void Setup(const FileOptions& options);

void Info(std::string_view message);
void Warning(std::string_view message);
// Writes the entry and waits until it is written (at most two seconds), then ends the process
// with status 1.
[[noreturn]] void Fatal(std::string_view message);

// The system's reason for a failure, written as the entry's field reason=<text> after the
// message, so that fixed message texts stay as they are.
struct Reason {
    std::string_view text;
};
void Debug(std::string_view message, Reason reason);
void Warning(std::string_view message, Reason reason);
// (Not `Error`, which names platform::Error here.)
void ErrorEntry(std::string_view message);
[[noreturn]] void Fatal(std::string_view message, Reason reason);

// Formats into a buffer on the stack; only messages of more than 500 bytes reach the heap.
template <typename... Args>
std::string_view FormatMessage(fmt::memory_buffer& out, fmt::format_string<Args...> format,
                               Args&&... args) {
    fmt::format_to(fmt::appender(out), format, std::forward<Args>(args)...);
    return {out.data(), out.size()};
}

template <typename... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
    if (!Enabled(Level::Info)) {
        return;
    }
    fmt::memory_buffer message;
    Info(FormatMessage(message, format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warningf(fmt::format_string<Args...> format, Args&&... args) {
    if (!Enabled(Level::Warning)) {
        return;
    }
    fmt::memory_buffer message;
    Warning(FormatMessage(message, format, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    if (!Enabled(Level::Error)) {
        return;
    }
    fmt::memory_buffer message;
    ErrorEntry(FormatMessage(message, format, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer message;
    Fatal(FormatMessage(message, format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warningf(Reason reason, fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer message;
    Warning(FormatMessage(message, format, std::forward<Args>(args)...), reason);
}
template <typename... Args>
[[noreturn]] void Fatalf(Reason reason, fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer message;
    Fatal(FormatMessage(message, format, std::forward<Args>(args)...), reason);
}

}  // namespace platform::logging
