#pragma once
// Internal to the unit: query parameters of the handlers that read them. Every error reply ends
// the handler by the guard's exception.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace finalHandlers {

// The first value of a query parameter; an empty one counts as absent.
std::optional<std::string_view> firstValue(const platform::http::Request& request,
                                           std::string_view name);

// Refuses with 400 a query that names anything but the allowed parameters.
void requireKnownParams(platform::http::ResponseWriter& writer,
                        const platform::http::Request& request,
                        std::initializer_list<std::string_view> allowed);

// Refuses with 400 a query with a pair that has no "=" or a name or value that cannot be
// decoded: the parsed query drops such a pair, which would widen a listing to every key.
void requireWellFormedQuery(platform::http::ResponseWriter& writer,
                            const platform::http::Request& request);

// `limit`: 1000 when absent; above 10000 counts as 10000; empty, not a number or below 1 is
// refused.
std::size_t pageLimit(platform::http::ResponseWriter& writer,
                      const platform::http::Request& request);

// `from`: 0 when absent; empty, not a number or negative is refused.
std::size_t pageStart(platform::http::ResponseWriter& writer,
                      const platform::http::Request& request);

}  // namespace finalHandlers
