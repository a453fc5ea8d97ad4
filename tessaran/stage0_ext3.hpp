#pragma once
// The one HTTP server instance of the process, configured once from the settings.
#include <memory>

#include "platform/http/server.hpp"
#include "platform/process/error.hpp"

namespace stage0_ext3 {

class httpServer {
  public:
    // Listens and serves; returns when serving ends, with the reason when listening failed.
    [[nodiscard]] platform::Error start();
    // Closes the server at once; a server closed before it listens never serves.
    void stop();

    std::unique_ptr<platform::http::Server> server;
    bool tls = false;  // the port speaks HTTPS
};

extern httpServer httpFrontend;

// Fills httpFrontend from the settings: listen address, the four time-outs and the optional
// body limit and TLS files.
void initializeHTTPInstance();

}  // namespace stage0_ext3
