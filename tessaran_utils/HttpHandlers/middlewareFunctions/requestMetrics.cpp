/*
 * Measures requests as they pass through a route and writes the totals out as three metric
 * families. The middleware of a route holds a reference to that route's entry for statuses and
 * durations, while the in-flight gauge is shared by all routes through the process-wide instance.
 * Collect reads the same counters while requests may be changing them, so its figures need not
 * belong to one moment.
 */
#include "tessaran_utils/HttpHandlers/middlewareFunctions/requestMetrics.hpp"

#include <chrono>

namespace middlewareFunctions {
namespace {

constexpr int kImpliedStatus = 200;

// Lowers the gauge also when the handler ends with an exception.
class InFlight {
  public:
    explicit InFlight(platform::metrics::Gauge& gauge) : gauge_(gauge) { gauge_.Increment(); }
    ~InFlight() { gauge_.Decrement(); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

  private:
    platform::metrics::Gauge& gauge_;
};

}  // namespace

RouteMetrics& RequestMetrics::AddRoute(std::string route) {
    // Growing a deque at its end does not move its elements, so references handed out for earlier
    // routes stay valid. A vector would break the middleware that holds them.
    RouteMetrics& added = routes_.emplace_back();
    added.route = std::move(route);
    return added;
}

void RequestMetrics::Collect(platform::metrics::Exposition& out) const {
    out.Family("tessaran_http_requests_total", "counter", "Requests by route and status.");
    for (const RouteMetrics& r : routes_) {
        for (const auto& [status, count] : r.statuses.Read()) {
            const std::string code = std::to_string(status);
            out.Sample("tessaran_http_requests_total", {{"route", r.route}, {"status", code}},
                       count);
        }
    }
    // The samples of one family belong together under its header, so the routes are walked once
    // per family.
    out.Family("tessaran_http_request_duration_seconds", "histogram",
               "Time from a request entering its route to its reply, by route.");
    for (const RouteMetrics& r : routes_) {
        out.HistogramSamples("tessaran_http_request_duration_seconds", {{"route", r.route}},
                             r.duration.Read());
    }
    out.Family("tessaran_http_requests_in_flight", "gauge", "Requests being handled.");
    out.Sample("tessaran_http_requests_in_flight", {}, inFlight.Value());
}

RequestMetrics& ProcessRequestMetrics() {
    // Never deleted, so a request or collection still running while the process exits does not
    // meet a destroyed object.
    static RequestMetrics* const metrics = new RequestMetrics();
    return *metrics;
}

std::function<platform::http::Handler(platform::http::Handler)> MWareMetrics(RouteMetrics& route) {
    return [&route](platform::http::Handler next) -> platform::http::Handler {
        return [&route, next = std::move(next)](platform::http::ResponseWriter& writer,
                                                const platform::http::Request& request) {
            const InFlight counted(ProcessRequestMetrics().inFlight);
            // The steady clock never goes back, so adjusting the system time cannot produce a
            // negative duration.
            const auto start = std::chrono::steady_clock::now();
            next(writer, request);
            route.duration.Observe(std::chrono::steady_clock::now() - start);
            route.statuses.Add(writer.Status() == 0 ? kImpliedStatus : writer.Status());
        };
    };
}

}  // namespace middlewareFunctions
