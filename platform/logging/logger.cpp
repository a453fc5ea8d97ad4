#include "platform/logging/logger.hpp"

#include <fmt/format.h>

#include "platform/logging/layout.hpp"
#include "platform/process/process.hpp"

namespace platform::logging {
namespace {

constexpr const char* kWriteFailed = "Failed to write to log, {}\n";

}  // namespace

void Logger::Setup(const FileOptions& options, Clock clock) {
    auto file = std::make_unique<RotatingFile>(options.filename, SizeLimit(options.maxSizeMb),
                                               options.maxAgeDays, std::move(clock));
    std::lock_guard lock(mutex_);
    file_ = std::move(file);
    toConsole_ = options.toConsole;
}

void Logger::Write(Level level, std::string_view message) {
    fmt::memory_buffer line;
    AppendEntry(line, level, message);
    const std::string_view entry(line.data(), line.size());
    Error failure;
    {
        std::lock_guard lock(mutex_);
        if (!file_) {
            process::WriteStderr(entry);
            return;
        }
        if (toConsole_) {
            process::WriteStdout(entry);
        }
        failure = file_->Write(entry);
    }
    if (failure) {
        process::WriteStderr(fmt::format(kWriteFailed, *failure));
    }
}

}  // namespace platform::logging
