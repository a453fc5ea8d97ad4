#pragma once
// Internal to the unit: the one error shape of the REST interface,
// {"code":…,"message":…,"key":…}, with a stable machine-readable code beside the status, the
// message for people, and the key the request named (null when it named none).
#include <optional>
#include <stdexcept>
#include <string_view>

#include "platform/http/response.hpp"

namespace restApi {

// The codes: clients match these, never the messages.
inline constexpr std::string_view kInvalidKey = "invalid_key";
inline constexpr std::string_view kInvalidDocument = "invalid_document";
inline constexpr std::string_view kInvalidQuery = "invalid_query";
inline constexpr std::string_view kInvalidCondition = "invalid_condition";
inline constexpr std::string_view kInvalidBatch = "invalid_batch";
inline constexpr std::string_view kKeyNotFound = "key_not_found";
inline constexpr std::string_view kRevisionNotFound = "revision_not_found";
inline constexpr std::string_view kRouteNotFound = "route_not_found";
inline constexpr std::string_view kMethodNotAllowed = "method_not_allowed";
inline constexpr std::string_view kCompareFailed = "compare_failed";
inline constexpr std::string_view kRevisionCompacted = "revision_compacted";
inline constexpr std::string_view kPreconditionFailed = "precondition_failed";
inline constexpr std::string_view kBodyTooLarge = "body_too_large";
inline constexpr std::string_view kUnsupportedMediaType = "unsupported_media_type";
inline constexpr std::string_view kStorageFailed = "storage_failed";
inline constexpr std::string_view kNotSupported = "not_supported";
inline constexpr std::string_view kStoreUnavailable = "store_unavailable";
inline constexpr std::string_view kInternalError = "internal_error";

// Thrown once the error reply is written; the router's guard ends the request quietly on it.
class replied : public std::runtime_error {
  public:
    replied() : std::runtime_error("error reply written") {}
};

// Writes the error reply; nothing more may be written after it.
void writeError(platform::http::ResponseWriter& writer, int status, std::string_view code,
                std::string_view message, std::optional<std::string_view> key);

// writeError, then ends the handler by `replied`.
[[noreturn]] void refuse(platform::http::ResponseWriter& writer, int status, std::string_view code,
                         std::string_view message,
                         std::optional<std::string_view> key = std::nullopt);

}  // namespace restApi
