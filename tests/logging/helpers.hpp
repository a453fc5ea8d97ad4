#pragma once
// Test helpers: a temporary directory removed afterwards, capture of a standard stream, small
// file readers, and entries with their time stamps taken out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace loggingTest
