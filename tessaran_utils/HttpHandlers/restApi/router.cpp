/*
 * Sends each request of the REST interface to a route function, chosen by the resource that
 * parseTarget reads from the request target and then by the method. Refusals leave the routes as a
 * thrown `replied` once the answer is written, and NewRestApiHandler swallows it; another
 * exception derived from std::exception becomes a 500 if no status has gone out. The tests and the
 * handler for oversized bodies stand beside that path and work from the request alone, without
 * running a route.
 */
#include <fmt/format.h>

#include <exception>

#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"
#include "platform/text/url.hpp"
#include "tessaran_utils/HttpHandlers/restApi/apiErrors.hpp"
#include "tessaran_utils/HttpHandlers/restApi/apiTarget.hpp"
#include "tessaran_utils/HttpHandlers/restApi/restApi.hpp"
#include "tessaran_utils/HttpHandlers/restApi/routes.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"

namespace restApi {
namespace {

constexpr const char* kNoRoute = "Nothing is served at {}";
constexpr const char* kWrongMethod = "{} is not allowed here; allowed: {}";
constexpr const char* kFailed = "The request failed: {}";
constexpr const char* kTooLarge = "The request body exceeds the limit of {} bytes";
constexpr const char* kRecovered =
    "The REST interface failed on a request -> {} -> for (Client: {})";
constexpr std::string_view kReads = "GET, HEAD";
constexpr std::string_view kKeyMethods = "GET, HEAD, PUT, DELETE";
constexpr std::string_view kPosts = "POST";

bool isRead(std::string_view method) {
    return method == "GET" || method == "HEAD";
}

// The Allow header goes in first because refuse does not return. A POST to the key list gets 405
// with "GET, HEAD".
[[noreturn]] void refuseMethod(writerRef writer, requestRef request, std::string_view allowed) {
    writer.Header().Set("Allow", allowed);
    refuse(writer, 405, kMethodNotAllowed, fmt::format(kWrongMethod, request.Method(), allowed));
}

void route(writerRef writer, requestRef request, const apiTarget& target) {
    const std::string_view method = request.Method();
    switch (target.Resource) {
        case resource::kKeys:
            return isRead(method) ? listKeys(writer, request)
                                  : refuseMethod(writer, request, kReads);
        case resource::kKey:
            if (isRead(method)) {
                return getKey(writer, request, target.RawKey);
            }
            if (method == "PUT") {
                return putKey(writer, request, target.RawKey);
            }
            if (method == "DELETE") {
                return deleteKey(writer, request, target.RawKey);
            }
            // Does not return, so control cannot run on into the revisions case.
            refuseMethod(writer, request, kKeyMethods);
        case resource::kRevisions:
            return isRead(method) ? listRevisions(writer, request, target.RawKey)
                                  : refuseMethod(writer, request, kReads);
        case resource::kCompact:
            return method == "POST" ? compactKey(writer, request, target.RawKey)
                                    : refuseMethod(writer, request, kPosts);
        case resource::kTxn:
            return method == "POST" ? applyTxn(writer, request)
                                    : refuseMethod(writer, request, kPosts);
        case resource::kUnknown:
            break;
    }
    // Reached for an unknown resource. The query is cut off for the message: "/x/y?a=1" is
    // reported as "/x/y", and without a '?' find gives npos, which keeps the whole text.
    const std::string_view raw = request.OriginTarget();
    refuse(writer, 404, kRouteNotFound, fmt::format(kNoRoute, raw.substr(0, raw.find('?'))));
}

// Whether the read names a key (or revision) that a shared store would be asked for.
bool asksStore(const apiTarget& target, requestRef request) {
    if (target.Resource != resource::kKey && target.Resource != resource::kRevisions) {
        return false;
    }
    // The target carries the key still percent-encoded. A name that cannot be decoded, or that
    // makes no key context, leaves no key to ask for, hence false.
    const auto name = platform::text::PathUnescape(target.RawKey);
    if (!name) {
        return false;
    }
    const auto [key, error] = keyNameHandling::NewKeyContext(*name);
    if (error) {
        return false;
    }
    // Stays empty for a revision list and for a read without the parameter; of a repeated
    // parameter the first value counts.
    std::optional<std::int64_t> revNbr;
    if (target.Resource == resource::kKey) {
        const auto found = request.Query().find("revision");
        if (found != request.Query().end() && !found->second.empty()) {
            revNbr = platform::text::ParseInt64(found->second.front());
        }
    }
    return bTreeHandling::NewBtree().ReadAsksStore(key, revNbr);
}

}  // namespace

// Appends the slash that a prefix test needs: "/api" becomes "/api/", which "/apis/x" does not
// start with. "/api/" and an empty setting come back unchanged.
std::string ApiPathOf(std::string setting) {
    if (!setting.empty() && setting.back() != '/') {
        setting.push_back('/');
    }
    return setting;
}

// The message is formatted once, when the handler is built. It answers by writeError instead of
// refuse, since nothing in this handler would catch `replied`.
platform::http::Handler NewBodyTooLargeHandler(std::string apiPath, std::uint64_t maxBodyBytes,
                                               platform::http::Handler others) {
    return [apiPath = std::move(apiPath), message = fmt::format(kTooLarge, maxBodyBytes),
            others = std::move(others)](writerRef writer, requestRef request) {
        if (request.Path().starts_with(apiPath)) {
            writeError(writer, 413, kBodyTooLarge, message, std::nullopt);
            return;
        }
        others(writer, request);
    };
}

platform::http::Handler NewRestApiHandler(std::string apiPath) {
    return [apiPath = std::move(apiPath)](writerRef writer, requestRef request) {
        try {
            route(writer, request, parseTarget(apiPath, request.OriginTarget()));
        } catch (const replied&) {
            // The refusal has already written its reply, so there is nothing to add or log.
            return;
        } catch (const std::exception& failure) {
            // Status 0 means that no reply has begun; after that a second status and body would be
            // mixed into the first. The warning below is logged in both cases.
            if (writer.Status() == 0) {
                writeError(writer, 500, kInternalError, fmt::format(kFailed, failure.what()),
                           std::nullopt);
            }
            platform::logging::Warningf(kRecovered, failure.what(), request.RemoteAddr());
        }
    };
}

// Parses the target just as NewRestApiHandler does, so both judge the same key. Methods other than
// GET and HEAD yield false before the target is parsed.
platform::http::RequestTest NewRestApiMayBlock(std::string apiPath) {
    return [apiPath = std::move(apiPath)](requestRef request) {
        return isRead(request.Method()) &&
               asksStore(parseTarget(apiPath, request.OriginTarget()), request);
    };
}

// Counts every method but GET, HEAD and OPTIONS as a change, unknown ones included.
bool ChangesStore(const platform::http::Request& request) {
    const std::string_view method = request.Method();
    return !isRead(method) && method != "OPTIONS";
}

}  // namespace restApi
