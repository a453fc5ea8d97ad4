#pragma once
// Request metrics of the routes: requests by route and status, their durations by route and the
// requests in flight. The middleware of a route counts into that route's entry without a lock;
// entries are added at start-up only, before requests are served.
#include <deque>
#include <string>

#include "platform/http/handler.hpp"
#include "platform/metrics/exposition.hpp"
#include "platform/metrics/metrics.hpp"

namespace middlewareFunctions {

struct RouteMetrics {
    std::string route;
    platform::metrics::StatusCounts statuses;
    platform::metrics::Histogram duration;
};

class RequestMetrics {
  public:
    // The entry of a route; it lives as long as the RequestMetrics.
    RouteMetrics& AddRoute(std::string route);
    void Collect(platform::metrics::Exposition& out) const;

    platform::metrics::Gauge inFlight;

  private:
    std::deque<RouteMetrics> routes_;
};

RequestMetrics& ProcessRequestMetrics();

// Counts every request of the route by the status of its reply (200 when the handler wrote
// none) and observes its duration.
std::function<platform::http::Handler(platform::http::Handler)> MWareMetrics(RouteMetrics& route);

}  // namespace middlewareFunctions
