#pragma once
// The CORS guard, for pages of other origins that call the store from a browser. For an allowed
// origin it answers the preflight OPTIONS request of its route with 204 and marks every other
// reply with Access-Control-Allow-Origin and Vary: Origin; requests from other origins, and
// requests without an Origin field, pass on untouched.
//
// A guard that runs before the route's chain (the access-token check) would refuse a preflight,
// which never carries credentials, and its refusals would reach no page: MWareCorsBeforeGuard
// lets an allowed origin's preflight by to the chain and marks the guard's replies.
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

// The reply fields a page may read on every route: the entity tag a conditional write needs.
inline constexpr const char* kExposedHeaders = "ETag";

// The guard for a route that serves `method` (or a comma-separated list of methods), whose
// replies expose the fields `exposed`.
std::function<platform::http::Handler(platform::http::Handler)> MWareCorsFor(
    corsOrigins allowed, std::string method, std::string exposed = kExposedHeaders);

// Around `guarded` (a guard in front of `chain`): a preflight of an allowed origin goes to
// `chain` unguarded, where the CORS guard answers it; any other request of an allowed origin is
// marked before `guarded` runs, so that a refusal carries the CORS fields too.
platform::http::Handler MWareCorsBeforeGuard(corsOrigins allowed, platform::http::Handler guarded,
                                             platform::http::Handler chain,
                                             std::string exposed = kExposedHeaders);

}  // namespace middlewareFunctions
