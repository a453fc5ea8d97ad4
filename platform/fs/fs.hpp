#pragma once
// File system access shared by the units: reading a whole file.
#include <string>

#include "platform/process/error.hpp"

namespace platform::fs {

struct FileContent {
    std::string bytes;
    Error error;  // the system's reason when the file could not be opened or read
};

// The whole content of the file at path; an error also for a directory.
FileContent ReadWholeFile(const std::string& path);

}  // namespace platform::fs
