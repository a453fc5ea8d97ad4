#pragma once
// The one HTTP server instance of the process, configured once from the settings.
#include <cstddef>
#include <memory>

#include "platform/http/server.hpp"
#include "platform/process/error.hpp"
#include "tessaran_utils/serdeHandling/storageOptions.hpp"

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

// A handler waiting for a sync holds no share of the CPU: in journal mode every handler in that
// wait adds its record to the next shared sync, and with storage_sync alone the disk merges the
// data syncs issued at once. This many let the work of one sync outgrow what the CPUs prepare in
// its time.
inline constexpr std::size_t kSyncingHandlerThreads = 64;

// The handler threads for the durability settings: the server's default (bounded to what the disk
// gains from, as handlers save node files themselves) unless requests wait for syncs.
std::size_t handlerThreads(const serdeHandling::storageOptions& options);

// Fills httpFrontend from the settings: listen address, the four time-outs, the handler threads,
// the optional body limit and TLS files.
void initializeHTTPInstance();

}  // namespace stage0_ext3
