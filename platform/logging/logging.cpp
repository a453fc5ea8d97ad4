#include "platform/logging/logging.hpp"

#include <chrono>

#include "platform/logging/logger.hpp"
#include "platform/process/process.hpp"

namespace platform::logging {
namespace {

// Long enough for a busy disk, short enough that a stuck one cannot keep the process from ending.
constexpr std::chrono::milliseconds kExitWait{2000};

void flushAtExit() noexcept;

// Never destroyed, so tasks still logging while the process ends find it intact.
Logger& processLogger() {
    static Logger* const logger = [] {
        auto* created = new Logger();
        process::AtExit(flushAtExit);
        return created;
    }();
    return *logger;
}

// Entries other threads queued must not be lost when the process ends.
void flushAtExit() noexcept {
    processLogger().Flush(kExitWait);
}

}  // namespace

void Setup(const FileOptions& options) {
    processLogger().Setup(options);
}

void Info(std::string_view message) {
    processLogger().Write(Level::Info, message);
}

void Warning(std::string_view message) {
    processLogger().Write(Level::Warning, message);
}

void Warning(std::string_view message, Reason reason) {
    processLogger().Write(Level::Warning, message, reason.text);
}

void Fatal(std::string_view message) {
    Fatal(message, Reason{});
}

void Fatal(std::string_view message, Reason reason) {
    Logger& logger = processLogger();
    logger.Write(Level::Fatal, message, reason.text);
    logger.Flush(kExitWait);
    process::Exit(1);
}

}  // namespace platform::logging
