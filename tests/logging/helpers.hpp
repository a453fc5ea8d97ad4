#pragma once
// Test helpers: a temporary directory removed afterwards, capture of a standard stream, small
// file readers, entries with their time stamps taken out, and a check of the entries that
// concurrent tasks logged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logging/layout.hpp"

namespace loggingTest {

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "logging-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The backups of <stem><extension> in the order they were written, then the current file.
inline std::string ReadLogFiles(const TempDir& dir, const std::string& stem,
                                const std::string& extension) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(stem + "-") && name.ends_with(extension)) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    names.push_back(stem + extension);
    std::string content;
    for (const auto& name : names) {
        content += ReadFile(dir / name);
    }
    return content;
}

inline mode_t ModeOf(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// Redirects a file descriptor (1 or 2) into a temporary file until Take().
class CapturedFd {
  public:
    explicit CapturedFd(int fd) : fd_(fd), file_(dir_ / "captured") {
        saved_ = ::dup(fd_);
        const int target = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(target, fd_);
        ::close(target);
    }
    ~CapturedFd() { restore(); }
    CapturedFd(const CapturedFd&) = delete;
    CapturedFd& operator=(const CapturedFd&) = delete;

    std::string Take() {
        restore();
        return ReadFile(file_);
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
        }
    }

    int fd_;
    TempDir dir_;
    std::string file_;
    int saved_ = -1;
};

// An entry without its time stamp, so that lines of either layout compare exactly: the plain
// layout loses its leading time="..." pair, the terminal layout keeps "[]" of its seconds.
inline std::string WithoutTime(std::string_view line) {
    const bool terminal = platform::logging::UsesTerminalLayout();
    const std::string_view open = terminal ? "\x1b[0m[" : "time=\"";
    const std::string_view close = terminal ? "] " : "\" ";
    const auto from = line.find(open);
    const auto to = line.find(close);
    if (from == std::string_view::npos || to == std::string_view::npos || to < from) {
        return std::string(line);
    }
    const auto keep = terminal ? from + open.size() : from;
    const auto resume = terminal ? to : to + close.size();
    return std::string(line.substr(0, keep)).append(line.substr(resume));
}

inline std::vector<std::string> LinesWithoutTime(std::string_view entries) {
    std::vector<std::string> lines;
    while (!entries.empty()) {
        const auto end = entries.find('\n');
        const auto length = end == std::string_view::npos ? entries.size() : end + 1;
        lines.push_back(WithoutTime(entries.substr(0, length)));
        entries.remove_prefix(length);
    }
    return lines;
}

inline std::string ExpectedEntry(platform::logging::Level level, std::string_view message) {
    fmt::memory_buffer out;
    platform::logging::AppendEntry(out, level, message);
    return WithoutTime(std::string_view(out.data(), out.size()));
}

// The message of entry number `entry` of task number `task`; lengths vary so that batches do not
// line up with the size limit.
inline std::string TaskMessage(int task, int entry) {
    return fmt::format("task {} entry {} {}", task, entry, std::string(entry % 97, 'x'));
}

struct TaskEntries {
    std::vector<int> counts;          // entries found per task
    std::vector<std::string> others;  // lines that are no task entry, without time
    std::string fault;                // the first line out of order or not whole; empty if none
};

// Reads the entries of TaskMessage at the given level from text, checking that every line is a
// whole entry and that the entries of each task come in order from 0 without gaps or repeats.
// A process ended while a write was under way may leave a last line without its line feed,
// which is skipped when tornEndAllowed.
inline TaskEntries ReadTaskEntries(std::string_view text, int tasks, platform::logging::Level level,
                                   bool tornEndAllowed = false) {
    if (tornEndAllowed && !text.empty() && text.back() != '\n') {
        text = text.substr(0, text.rfind('\n') + 1);
    }
    TaskEntries found{std::vector<int>(static_cast<std::size_t>(tasks), 0), {}, {}};
    for (const auto& line : LinesWithoutTime(text)) {
        const auto at = line.find("task ");
        int task = -1;
        int entry = -1;
        if (at != std::string::npos) {
            const char* end = line.data() + line.size();
            const auto parsedTask = std::from_chars(line.data() + at + 5, end, task);
            std::from_chars(std::min(parsedTask.ptr + 7, end), end, entry);
        }
        if (task < 0 || task >= tasks) {
            found.others.push_back(line);
            continue;
        }
        int& next = found.counts[static_cast<std::size_t>(task)];
        if (entry != next || line != ExpectedEntry(level, TaskMessage(task, entry))) {
            found.fault = fmt::format("expected entry {} of task {}, found: {}", next, task, line);
            return found;
        }
        ++next;
    }
    return found;
}

}  // namespace loggingTest
