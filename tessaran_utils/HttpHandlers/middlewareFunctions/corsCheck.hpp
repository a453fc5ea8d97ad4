#pragma once
// The CORS guard, for pages of other origins that call the store from a browser. For an allowed
// origin it answers the preflight OPTIONS request of its route with 204 and marks every other
// reply with Access-Control-Allow-Origin and Vary: Origin; requests from other origins, and
// requests without an Origin field, pass on untouched.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.hpp"

namespace middlewareFunctions {

struct corsOrigins {
    bool any = false;                  // "*": every origin
    std::vector<std::string> origins;  // exact serialised origins, as "http://host:port"
};

// The setting's comma-separated list of origins or "*"; blanks around entries are ignored.
corsOrigins ParseCorsOrigins(std::string_view setting);

// The guard for a route that serves `method`.
std::function<platform::http::Handler(platform::http::Handler)> MWareCorsFor(corsOrigins allowed,
                                                                             std::string method);

}  // namespace middlewareFunctions
