#include "platform/logging/logging.hpp"

#include "platform/logging/logger.hpp"
#include "platform/process/process.hpp"

namespace platform::logging {
namespace {

// Never destroyed, so tasks still logging while the process ends find it intact.
Logger& processLogger() {
    static Logger* const logger = new Logger();
    return *logger;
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

void Fatal(std::string_view message) {
    processLogger().Write(Level::Fatal, message);
    process::Exit(1);
}

}  // namespace platform::logging
