#pragma once
// The shutdown controller: the signal watcher task and the graceful shutdown it runs.
#include <chrono>

#include "platform/process/process.hpp"

namespace stage0_ext4 {

class shutdownController {
  public:
    // Body of the signal watcher task: handles one SIGINT or SIGTERM, then ends.
    void captureSignal();
    void gracefulShutdown();

    // 1 while a graceful shutdown is under way, 0 otherwise.
    platform::process::WaitGroup wg;
    // How long the server goes on serving, the health route answering 503, before it closes.
    std::chrono::milliseconds drain{0};
};

extern shutdownController* shutdown;

// Routes the signal into the queue of the watcher task; a server that could not be stopped
// gracefully must not start, so a failure raises an exception naming the system's reason.
void installSignalHandler(int number);

// Creates the controller, subscribes SIGINT and SIGTERM and starts the signal watcher task.
void startShutdownController();

}  // namespace stage0_ext4
