/*
 * Parses the setting of allowed origins and wraps handlers so that replies to those origins carry
 * the CORS fields. Both wrappers decide with fromAllowedOrigin and isPreflight, and they set the
 * fields before the inner handler runs, because it may send the reply. MWareCorsFor answers a
 * preflight itself, while MWareCorsBeforeGuard passes it to chain, which must therefore contain a
 * handler made by MWareCorsFor.
 */
#include "tessaran_utils/HttpHandlers/middlewareFunctions/corsCheck.hpp"

#include <algorithm>
#include <memory>

namespace middlewareFunctions {
namespace {

constexpr std::string_view kAllowedHeaders = "Content-Type, Authorization, If-Match, If-None-Match";
constexpr int kNoContent = 204;

std::string_view trimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    // A first non-blank exists here, so the last one does too. For " a b " they are at 1 and 3,
    // which gives length 3 and "a b".
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Origins are compared byte for byte, so an entry with a trailing slash does not match an origin
// sent without one.
bool allows(const corsOrigins& allowed, std::string_view origin) {
    return allowed.any || std::find(allowed.origins.begin(), allowed.origins.end(), origin) !=
                              allowed.origins.end();
}

bool fromAllowedOrigin(const corsOrigins& allowed, const platform::http::Request& request) {
    return request.Header().Has("Origin") && allows(allowed, request.Header().Get("Origin"));
}

// An OPTIONS request without Access-Control-Request-Method is no preflight and passes on to the
// inner handler like any other.
bool isPreflight(const platform::http::Request& request) {
    return request.Method() == "OPTIONS" && request.Header().Has("Access-Control-Request-Method");
}

// Marking twice (before a guard and again in the chain) leaves one Vary value.
void markReply(platform::http::ResponseWriter& writer, const corsOrigins& allowed,
               std::string_view origin) {
    writer.Header().Set("Access-Control-Allow-Origin", allowed.any ? "*" : origin);
    // Vary is needed even with "*": a request without Origin gets a reply without these fields,
    // and a cache has to keep the two apart.
    const auto vary = writer.Header().Values("Vary");
    if (std::find(vary.begin(), vary.end(), "Origin") == vary.end()) {
        // Add keeps Vary values set elsewhere, which Set would replace.
        writer.Header().Add("Vary", "Origin");
    }
}

}  // namespace

corsOrigins ParseCorsOrigins(std::string_view setting) {
    corsOrigins allowed;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = setting.find(',', start);
        // For the last entry comma is npos; the count is then larger than the rest and substr cuts
        // it at the end of the setting.
        const std::string_view entry = trimBlanks(setting.substr(start, comma - start));
        if (entry == "*") {
            // The loop goes on and still collects named origins, but allows looks at any first.
            allowed.any = true;
        } else if (!entry.empty()) {
            allowed.origins.emplace_back(entry);
        }
        // Tested after the entry is stored, so the last one is kept. An empty setting yields no
        // origins and any false, which allows nobody.
        if (comma == std::string_view::npos) {
            return allowed;
        }
        start = comma + 1;
    }
}

std::function<platform::http::Handler(platform::http::Handler)> MWareCorsFor(corsOrigins allowed,
                                                                             std::string method,
                                                                             std::string exposed) {
    // The returned function can wrap several handlers; they share this one read-only list, while
    // method and exposed are copied into each.
    auto shared = std::make_shared<const corsOrigins>(std::move(allowed));
    return [shared, method = std::move(method),
            exposed = std::move(exposed)](platform::http::Handler next) {
        return [shared, method, exposed, next = std::move(next)](
                   platform::http::ResponseWriter& writer, const platform::http::Request& request) {
            if (!fromAllowedOrigin(*shared, request)) {
                next(writer, request);
                return;
            }
            markReply(writer, *shared, request.Header().Get("Origin"));
            // The reply ends here without next, since a method guard further in would refuse
            // OPTIONS.
            if (isPreflight(request)) {
                writer.Header().Set("Access-Control-Allow-Methods", method);
                writer.Header().Set("Access-Control-Allow-Headers", kAllowedHeaders);
                writer.WriteHeader(kNoContent);
                return;
            }
            writer.Header().Set("Access-Control-Expose-Headers", exposed);
            next(writer, request);
        };
    };
}

platform::http::Handler MWareCorsBeforeGuard(corsOrigins allowed, platform::http::Handler guarded,
                                             platform::http::Handler chain, std::string exposed) {
    return [allowed = std::move(allowed), guarded = std::move(guarded), chain = std::move(chain),
            exposed = std::move(exposed)](platform::http::ResponseWriter& writer,
                                          const platform::http::Request& request) {
        if (!fromAllowedOrigin(allowed, request)) {
            guarded(writer, request);
            return;
        }
        // Not marked here, because the CORS handler in chain does that when it answers.
        if (isPreflight(request)) {
            chain(writer, request);
            return;
        }
        // These fields are set again if guarded lets the request into chain; Set replaces the
        // value, so none is doubled.
        markReply(writer, allowed, request.Header().Get("Origin"));
        writer.Header().Set("Access-Control-Expose-Headers", exposed);
        guarded(writer, request);
    };
}

}  // namespace middlewareFunctions
