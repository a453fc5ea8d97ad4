#pragma once
// The collectors of the metrics route: requests, connections, the store, saves, log entries,
// the start-up load, the process start time and the build information.
#include <string>

#include "platform/http/handler.hpp"

namespace stage0_metrics {

// Adds every collector of the process to the default registry; called once at start-up.
void registerCollectors();

// The handler wrapped so that its requests are counted under the route's path.
platform::http::Handler countedRoute(const std::string& path, platform::http::Handler handler);

}  // namespace stage0_metrics
