/*
 * Surrounds a handler with two info entries built from the request's target and remote address,
 * which the second entry names in reverse order.
 */
#include "tessaran_utils/HttpHandlers/middlewareFunctions/inputOutputLogger.hpp"

#include <string_view>

#include "platform/logging/logging.hpp"

namespace middlewareFunctions {
namespace {

constexpr std::string_view kReceivedLog =
    "Processing order received for: (Controller and KEY -> {}) from -> ({}) ";
constexpr std::string_view kCompletedLog =
    "Processing completed successfully for -> ({}) and JOB -> (Controller and KEY -> {})";

}  // namespace

platform::http::Handler MWareInOutLogger(platform::http::Handler next) {
    return [next = std::move(next)](platform::http::ResponseWriter& writer,
                                    const platform::http::Request& request) {
        platform::logging::Infof(kReceivedLog, request.Target(), request.RemoteAddr());
        next(writer, request);
        // Not reached when next throws, so a "received" entry without its partner points to a
        // handler that is still running or ended with an exception.
        platform::logging::Infof(kCompletedLog, request.RemoteAddr(), request.Target());
    };
}

}  // namespace middlewareFunctions
