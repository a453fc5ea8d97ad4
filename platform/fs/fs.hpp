#pragma once
// File system access shared by the units: reading a whole file.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/process/error.hpp"

namespace platform::fs {

struct FileContent {
    std::string bytes;
    Error error;  // the system's reason when the file could not be opened or read
};

// The whole content of the file at path; an error also for a directory.
FileContent ReadWholeFile(const std::string& path);
// The same into `content`, replacing what it held; a buffer reused across reads saves an
// allocation and a stat per file. What it holds after an error is unspecified.
Error ReadWholeFileInto(const std::string& path, std::string& content);

// What tells versions of a file apart: rewriting it or renaming another file over it changes
// the stamp.
struct FileStamp {
    std::int64_t modifiedNs = 0;
    std::int64_t size = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};

// nullopt when the file cannot be looked at.
std::optional<FileStamp> StampOf(const std::string& path);

}  // namespace platform::fs
