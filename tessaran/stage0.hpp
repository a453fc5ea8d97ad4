#pragma once
// The server's start-up: command line, settings, change poller, logger, tree, routes, HTTP
// instance and signal watcher, strictly in that order.
#include <string>
#include <string_view>

namespace stage0 {

// The handle start-up returns; it carries no state, its operations work on the process-wide
// instances.
class appServer {
  public:
    // Logs the listen address and serves until the HTTP server stops.
    void start();
    // Waits until a graceful shutdown under way has finished.
    void wait();
};

appServer newAppServer();

// The value of -config; ends the process with 255 when it is blank.
std::string pathFromCmd();

// logs/<program name without extension>.log beside the program, as a clean path.
std::string defaultLogFileName(std::string_view programPath);

}  // namespace stage0
