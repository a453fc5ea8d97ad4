/*
 * Puts one process-wide logger behind free functions. Entries below fatal pass a shared threshold
 * check, are counted by level and go to that logger, which is created on first use. Fatal entries
 * skip the check, wait for the writer and end the process. Creating the logger also registers an
 * exit hook that flushes its queue.
 */
#include "platform/logging/logging.hpp"

#include <array>
#include <chrono>

#include "platform/logging/logger.hpp"
#include "platform/process/process.hpp"

namespace platform::logging {
namespace {

// Long enough for a busy disk, short enough that a stuck one cannot keep the process from ending.
constexpr std::chrono::milliseconds kExitWait{2000};

// Declared ahead because the hook and processLogger refer to each other.
void flushAtExit() noexcept;

// Never destroyed, so tasks still logging while the process ends find it intact.
Logger& processLogger() {
    static Logger* const logger = [] {
        auto* created = new Logger();
        // Runs inside the static's initializer, so concurrent first callers still register the
        // hook only once.
        process::AtExit(flushAtExit);
        return created;
    }();
    return *logger;
}

// Entries other threads queued must not be lost when the process ends.
void flushAtExit() noexcept {
    // The result is dropped: entries still unwritten after the wait are given up.
    processLogger().Flush(kExitWait);
}

std::array<std::atomic<std::uint64_t>, kLevelCount> logged{};

void write(Level level, std::string_view message, std::string_view reason = {}) {
    // Needed although Infof has already tested: direct calls and Warningf with a Reason arrive
    // untested.
    if (!Enabled(level)) {
        return;
    }
    logged[static_cast<std::size_t>(level)].fetch_add(1, std::memory_order_relaxed);
    processLogger().Write(level, message, reason);
}

}  // namespace

// Matches exact lower-case names, so "Info" and "fatal" both give nullopt.
std::optional<Level> ParseThreshold(std::string_view name) {
    constexpr std::array<std::pair<std::string_view, Level>, 4> kNames = {
        {{"debug", Level::Debug},
         {"info", Level::Info},
         {"warning", Level::Warning},
         {"error", Level::Error}}};
    for (const auto& [text, level] : kNames) {
        if (name == text) {
            return level;
        }
    }
    return std::nullopt;
}

void SetThreshold(Level level) {
    detail::threshold.store(level, std::memory_order_relaxed);
}

std::uint64_t EntriesLogged(Level level) {
    return logged[static_cast<std::size_t>(level)].load(std::memory_order_relaxed);
}

void Setup(const FileOptions& options) {
    processLogger().Setup(options);
}

void Debug(std::string_view message, Reason reason) {
    write(Level::Debug, message, reason.text);
}

void Info(std::string_view message) {
    write(Level::Info, message);
}

void Warning(std::string_view message) {
    write(Level::Warning, message);
}

void Warning(std::string_view message, Reason reason) {
    write(Level::Warning, message, reason.text);
}

void ErrorEntry(std::string_view message) {
    write(Level::Error, message);
}

void Fatal(std::string_view message) {
    Fatal(message, Reason{});
}

void Fatal(std::string_view message, Reason reason) {
    Logger& logger = processLogger();
    logged[static_cast<std::size_t>(Level::Fatal)].fetch_add(1, std::memory_order_relaxed);
    logger.Write(Level::Fatal, message, reason.text);
    // Before Setup nothing is queued, so this returns at once.
    logger.Flush(kExitWait);
    process::Exit(1);
}

}  // namespace platform::logging
