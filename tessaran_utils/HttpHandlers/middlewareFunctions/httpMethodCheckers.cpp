/*
 * Wraps a handler so that it runs for one HTTP method and no other. The three public functions
 * bind a method name into a shared wrapper, which runs a check before the inner handler. When the
 * check returns true, the refusal has already been written and logged, so the wrapper just returns
 * and the inner handler never sees the request.
 */
#include "tessaran_utils/HttpHandlers/middlewareFunctions/httpMethodCheckers.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "platform/json/writer.hpp"
#include "platform/logging/logging.hpp"
#include "tessaran_utils/errorHandling/catcher.hpp"

namespace middlewareFunctions {
namespace {

constexpr int kMethodNotAllowed = 405;
constexpr std::string_view kAccessDenied = "Access denied, wrong http method";
constexpr std::string_view kAllowedOnly = "This controller allows only method -> {}";
constexpr std::string_view kWrongMethodLog =
    "Request stopped - Wrong Http method -> ({} | Received: {} | Wanted: {})";

// Every member of the refusal is always present: its values are fixed and never empty.
std::string refusalEnvelope(std::string_view allowedMethod) {
    platform::json::Writer json;
    json.BeginObject();
    json.Key("status_code");
    json.Int(kMethodNotAllowed);
    json.Key("description");
    json.String(kAccessDenied);
    json.Key("reason");
    json.String(fmt::format(kAllowedOnly, allowedMethod));
    json.EndObject();
    return json.Release();
}

errorHandling::Result checkMethod(platform::http::ResponseWriter& writer,
                                  const platform::http::Request& request,
                                  std::string_view allowedMethod) {
    // The comparison is byte for byte: a GET guard refuses "get" as well as "HEAD".
    if (request.Method() == allowedMethod) {
        return false;
    }
    writer.WriteHeader(kMethodNotAllowed);
    writer.Write(refusalEnvelope(allowedMethod));
    platform::logging::Warningf(kWrongMethodLog, request.RemoteAddr(), request.Method(),
                                allowedMethod);
    return true;
}

// The returned handler keeps allowedMethod as a view, not a copy, and outlives this call. That
// holds because the callers below pass string literals; a view of a temporary string would dangle
// by the first request.
platform::http::Handler methodGuard(platform::http::Handler next, std::string_view allowedMethod) {
    return [next = std::move(next), allowedMethod](platform::http::ResponseWriter& writer,
                                                   const platform::http::Request& request) {
        // True means the reply is complete, so nothing more may be written here.
        if (checkMethod(writer, request, allowedMethod)) {
            return;
        }
        next(writer, request);
    };
}

}  // namespace

platform::http::Handler MWareIfMethodPost(platform::http::Handler next) {
    return methodGuard(std::move(next), "POST");
}

platform::http::Handler MWareIfMethodGet(platform::http::Handler next) {
    return methodGuard(std::move(next), "GET");
}

platform::http::Handler MWareIfMethodDelete(platform::http::Handler next) {
    return methodGuard(std::move(next), "DELETE");
}

}  // namespace middlewareFunctions
