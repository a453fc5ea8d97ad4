/*
 * Tells a load balancer whether to keep sending requests, using a process-wide flag that shutdown
 * sets and each health request reads. Shutdown takes precedence and answers 503; a degraded store
 * still answers 200, so the server stays in rotation and only the body shows the difference.
 */
#include <atomic>
#include <string_view>

#include "essentials/injectJsonRespHeader.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/finalHandlers.hpp"
#include "tessaran_utils/serdeHandling/componentFactory.hpp"

namespace finalHandlers {
namespace {

constexpr int kServingStatus = 200;
constexpr int kShuttingDownStatus = 503;
constexpr std::string_view kServingBody = R"({"status":"serving"})";
constexpr std::string_view kShuttingDownBody = R"({"status":"shutting down"})";
// The shared database is away: reads of what the server holds are served, changes answer 503.
constexpr std::string_view kDegradedBody = R"({"status":"degraded"})";

// Goes from false to true and is not reset here. Relaxed order is enough because no other data is
// published through the flag.
std::atomic<bool> shutdownBegun = false;

}  // namespace

void MarkShutdownBegun() {
    shutdownBegun.store(true, std::memory_order_relaxed);
}

void HealthFinalHandler(platform::http::ResponseWriter& writer, const platform::http::Request&) {
    essentials::InjectJSONTypeToHeader(writer);
    if (shutdownBegun.load(std::memory_order_relaxed)) {
        writer.WriteHeader(kShuttingDownStatus);
        writer.Write(kShuttingDownBody);
        return;
    }
    writer.WriteHeader(kServingStatus);
    writer.Write(serdeHandling::StoreDegraded() ? kDegradedBody : kServingBody);
}

}  // namespace finalHandlers
