#pragma once
// File system access shared by the units: reading a whole file.
#include <optional>
#include <string>

namespace platform::fs {

// The whole content of the file at path; nullopt when it cannot be opened or read (also for a
// directory).
std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace platform::fs
