#pragma once
// Internal to the unit: the parts of a request the routes read, each refused in the interface's
// error shape (see apiErrors.hpp), which ends the handler.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/conditionalHeaders.hpp"
#include "tessaran_utils/bTreeHandling/nodeContainer.hpp"
#include "tessaran_utils/keyNameHandling/keyNameToIdConverter.hpp"

namespace restApi {

// The key of a percent-encoded name, decoded once: 400 invalid_key for an invalid escape or a
// blank name.
keyNameHandling::keyContext keyOf(platform::http::ResponseWriter& writer, std::string_view rawKey);

// The If-Match or If-None-Match field's tags (none: absent); 400 invalid_condition when
// malformed.
std::optional<finalHandlers::tagList> tagsOf(platform::http::ResponseWriter& writer,
                                             const platform::http::Request& request,
                                             std::string_view field, std::string_view key);

// The condition of If-Match and If-None-Match together, none without either.
std::optional<bTreeHandling::revisionCondition> conditionOf(platform::http::ResponseWriter& writer,
                                                            const platform::http::Request& request,
                                                            std::string_view key);

// A body to be read as JSON: 415 unsupported_media_type for a Content-Type other than JSON
// (absent is taken as JSON).
void requireJsonBody(platform::http::ResponseWriter& writer, const platform::http::Request& request,
                     std::optional<std::string_view> key);

// The query holds only the allowed names, each once with a decodable value: 400 invalid_query
// otherwise, as a dropped pair would widen a listing.
void requireParams(platform::http::ResponseWriter& writer, const platform::http::Request& request,
                   std::initializer_list<std::string_view> allowed,
                   std::optional<std::string_view> key);

// The parameter's value (none: absent).
std::optional<std::string_view> paramOf(const platform::http::Request& request,
                                        std::string_view name);

// A whole number of at least `least` (none: absent); 400 invalid_query otherwise.
std::optional<std::int64_t> numberParam(platform::http::ResponseWriter& writer,
                                        const platform::http::Request& request,
                                        std::string_view name, std::int64_t least,
                                        std::optional<std::string_view> key);

// `true` or `false` (absent: false); 400 invalid_query otherwise.
bool flagParam(platform::http::ResponseWriter& writer, const platform::http::Request& request,
               std::string_view name, std::optional<std::string_view> key);

}  // namespace restApi
