#include "tessaran/stage0_ext4.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/logging/logging.hpp"
#include "platform/process/error.hpp"
#include "platform/process/panic.hpp"
#include "tessaran/stage0_ext3.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/finalHandlers.hpp"
#include "tessaran_utils/serdeHandling/journal.hpp"
#include "utils/configMap/configMap.hpp"

namespace stage0_ext4 {
namespace {

constexpr auto kShutdownPause = std::chrono::seconds(5);
constexpr const char* kDrainSetting = "shutdown_drain_millsec";
constexpr const char* kNegativeDrain = "Cannot use a negative shutdown_drain_millsec -> {}";
constexpr const char* kShutdownStarts = "Start graceful shutdown procedure - Please wait...\n";
constexpr const char* kShutdownStarted = "Started graceful shutdown procedure";
constexpr const char* kBye = "The appserver is down - Bye :)\n";
constexpr const char* kDown = "The server ist down";
constexpr const char* kNoSignalHandler = "cannot install the handler of signal {}: {}";

// The signal queue: a non-blocking pipe the handler writes the signal number into. A pipe keeps
// the handler async-signal-safe; a signal that finds the pipe full is dropped.
int signalPipe[2] = {-1, -1};

void onSignal(int number) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

void subscribe() {
    if (::pipe2(signalPipe, O_CLOEXEC) != 0 || ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK) != 0) {
        throw platform::process::Panic(std::string("cannot create the signal queue: ") +
                                       platform::SystemReason(errno));
    }
    installSignalHandler(SIGINT);
    installSignalHandler(SIGTERM);
}

int nextSignal() {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t got = ::read(signalPipe[0], &byte, 1);
        if (got == 1) {
            return byte;
        }
        if (got < 0 && errno != EINTR) {
            return 0;
        }
    }
}

// Absent means none: the server closes at once.
std::chrono::milliseconds drainTime() {
    if (configMap::GetStringOf(kDrainSetting).empty()) {
        return std::chrono::milliseconds(0);
    }
    const std::int32_t millis = configMap::GetInt32Of(kDrainSetting);
    if (millis < 0) {
        throw platform::process::Panic(fmt::format(kNegativeDrain, millis));
    }
    return std::chrono::milliseconds(millis);
}

}  // namespace

shutdownController* shutdown = nullptr;

void installSignalHandler(int number) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(number, &action, nullptr) != 0) {
        throw platform::process::Panic(
            fmt::format(kNoSignalHandler, number, platform::SystemReason(errno)));
    }
}

void shutdownController::captureSignal() {
    const int number = nextSignal();
    if (number == SIGINT || number == SIGTERM) {
        gracefulShutdown();
    }
}

void shutdownController::gracefulShutdown() {
    // The counter is raised before the close so that the main task, released from serving by
    // the close, finds it at 1 and waits for the pause and the farewell.
    wg.Add(1);
    finalHandlers::MarkShutdownBegun();
    // Load balancers see the health route answer 503 and move traffic away before the close.
    std::this_thread::sleep_for(drain);
    stage0_ext3::httpFrontend.stop();
    platform::process::WriteStdout(kShutdownStarts);
    platform::logging::Info(kShutdownStarted);
    // Pending node files are saved and the journal removed before the process may end.
    serdeHandling::StopJournal();
    std::this_thread::sleep_for(kShutdownPause);
    platform::process::WriteStdout(kBye);
    platform::logging::Info(kDown);
    wg.Done();
}

void startShutdownController() {
    shutdown = new shutdownController();
    shutdown->drain = drainTime();
    subscribe();
    platform::process::Spawn([] { shutdown->captureSignal(); }).detach();
}

}  // namespace stage0_ext4
