#include "tessaran/stage0_ext4.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "platform/logging/logging.hpp"
#include "platform/process/panic.hpp"
#include "tessaran/stage0_ext3.hpp"
#include "tessaran_utils/serdeHandling/journal.hpp"

namespace stage0_ext4 {
namespace {

constexpr auto kShutdownPause = std::chrono::seconds(5);
constexpr const char* kShutdownStarts = "Start graceful shutdown procedure - Please wait...\n";
constexpr const char* kShutdownStarted = "Started graceful shutdown procedure";
constexpr const char* kBye = "The appserver is down - Bye :)\n";
constexpr const char* kDown = "The server ist down";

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
                                       std::strerror(errno));
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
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

}  // namespace

shutdownController* shutdown = nullptr;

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
    subscribe();
    platform::process::Spawn([] { shutdown->captureSignal(); }).detach();
}

}  // namespace stage0_ext4
