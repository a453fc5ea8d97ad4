/*
 * Checks the request target before a handler runs, with one guard for the key segment and one for
 * the query names. Each guard calls its check, which returns false to let the request through, or
 * writes the refusal, logs a warning and returns true. The guards share no state and do not depend
 * on each other, so a route can use either or both.
 */
#include "tessaran_utils/HttpHandlers/middlewareFunctions/urIintegrityCheck.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "essentials/trimUrlKeyName.hpp"
#include "platform/logging/logging.hpp"
#include "tessaran_utils/errorHandling/catcher.hpp"

namespace middlewareFunctions {
namespace {

constexpr std::array<std::string_view, 2> validParams{"rev", "search"};

constexpr int kBadRequest = 400;
constexpr std::string_view kMiddlewareError = "Error in Middleware";
constexpr std::string_view kEncodedAmpersand = "%26";
constexpr std::string_view kMissingKey = "Missing key name as a segment of the URL";
constexpr std::string_view kMissingKeyLog =
    "Request without key name received and abort from -> ({})";
constexpr std::string_view kParamNotAllowed = "This parameter is not allowed -> ({})";
constexpr std::string_view kParamNotAllowedLog =
    "Request aborted - unknown parameter -> ({}) was detected from -> ({})";

// Works on the undecoded target, because decoding would turn the "%26" it looks for into a plain
// "&". A key of "a%26b" is refused, as is an empty one. The escape has no hex letters, so there is
// no second spelling in other case to look for.
bool hasKeySegment(std::string_view rawTarget) {
    const std::string_view key = essentials::CutKeyFromURL(rawTarget);
    return !key.empty() && key.find(kEncodedAmpersand) == std::string_view::npos;
}

// Returns a view of the name, to be used only while the query's data lives. A query with several
// unknown names is reported by the first one met, and an empty query passes.
std::optional<std::string_view> firstUnknownParam(const platform::text::QueryValues& query) {
    for (const auto& [name, values] : query) {
        if (std::find(validParams.begin(), validParams.end(), name) == validParams.end()) {
            return name;
        }
    }
    return std::nullopt;
}

// Both callers ignore the result and return true themselves. They also log after this call, so it
// has to come back once the reply is written, which is what the last argument asks for.
errorHandling::Result refuse(platform::http::ResponseWriter& writer, std::string errorText) {
    return errorHandling::IfErrBuildJSONAndOrPanic(writer, std::move(errorText), kBadRequest,
                                                   kMiddlewareError,
                                                   essentials::Control::ReturnAfterReply);
}

errorHandling::Result checkKey(platform::http::ResponseWriter& writer,
                               const platform::http::Request& request) {
    if (hasKeySegment(request.OriginTarget())) {
        return false;
    }
    refuse(writer, std::string(kMissingKey));
    platform::logging::Warningf(kMissingKeyLog, request.RemoteAddr());
    return true;
}

errorHandling::Result checkParams(platform::http::ResponseWriter& writer,
                                  const platform::http::Request& request) {
    // The unknown name goes into both the reply and the log entry, so the client and the operator
    // see the same cause.
    const std::optional<std::string_view> unknown = firstUnknownParam(request.Query());
    if (!unknown) {
        return false;
    }
    refuse(writer, fmt::format(kParamNotAllowed, *unknown));
    platform::logging::Warningf(kParamNotAllowedLog, *unknown, request.RemoteAddr());
    return true;
}

}  // namespace

platform::http::Handler MWareCheckKeyInURL(platform::http::Handler next) {
    return [next = std::move(next)](platform::http::ResponseWriter& writer,
                                    const platform::http::Request& request) {
        if (checkKey(writer, request)) {
            return;
        }
        next(writer, request);
    };
}

platform::http::Handler MwareCheckParamIntegrity(platform::http::Handler next) {
    return [next = std::move(next)](platform::http::ResponseWriter& writer,
                                    const platform::http::Request& request) {
        if (checkParams(writer, request)) {
            return;
        }
        next(writer, request);
    };
}

}  // namespace middlewareFunctions
