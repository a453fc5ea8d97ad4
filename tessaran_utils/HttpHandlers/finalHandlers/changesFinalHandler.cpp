/*
 * Answers a request for the changes after a position in one of three ways: a listing, a long-poll
 * or an event stream. The query parameters and headers are first turned into one feed query, and a
 * bad value ends the request with a 400 reply. The Accept header then selects the stream; without
 * it the feed is listed once, and the request is left waiting only if that listing is empty and a
 * wait was asked for. For the stream and the long-poll the opened reply is handed to the feed,
 * which completes it.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "essentials/injectJsonRespHeader.hpp"
#include "platform/http/header.hpp"
#include "platform/text/text.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/finalHandlers.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/requestQuery.hpp"
#include "tessaran_utils/changeFeed/changeFeed.hpp"
#include "tessaran_utils/errorHandling/catcher.hpp"
#include "tessaran_utils/errorHandling/try.hpp"

namespace finalHandlers {
namespace {

constexpr const char* kPosition = "FinalHandler->ChangesFinalHandler()";
constexpr const char* kBadQuery = "Please check the query parameters";
constexpr const char* kBadSince = "since must be a position the feed handed out, not {}";
constexpr const char* kBadEventId = "Last-Event-ID must be a position the feed handed out, not {}";
constexpr const char* kBadDocs = "include_docs must be true or false, not {}";
constexpr const char* kBadWait =
    "wait must be a whole number of milliseconds of at least 0, not {}";
constexpr std::string_view kEventStream = "text/event-stream";
// A long-poll waits this long at most, whatever it asks for.
constexpr std::int64_t kLongestWaitMillis = 300000;

// The helper replies and throws by itself; the throw below it keeps the [[noreturn]] promise,
// which lets callers use their parsed value straight after the check.
[[noreturn]] void refuse(platform::http::ResponseWriter& writer, std::string message) {
    errorHandling::IfErrBuildJSONAndOrPanic(writer, std::move(message), 400, kBadQuery,
                                            essentials::Control::PanicAfterReply);
    throw errorHandling::ErrorReplied(kBadQuery);
}

bool wantsStream(const platform::http::Request& request) {
    for (const std::string_view accept : request.Header().Values("Accept")) {
        // A substring search, so the type is also found inside a list such as "text/html,
        // text/event-stream;q=0.9".
        if (accept.find(kEventStream) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// The browser's Last-Event-ID of a resumed stream stands for since.
std::optional<changeFeed::position> since(platform::http::ResponseWriter& writer,
                                          const platform::http::Request& request) {
    const std::string_view eventId = request.Header().Get("Last-Event-ID");
    // The header wins over since because a reconnecting browser repeats the original URL, whose
    // since is older than the last event it received. An empty header counts as absent.
    if (!eventId.empty()) {
        const auto at = changeFeed::ParsePosition(eventId);
        if (!at) {
            refuse(writer, fmt::format(kBadEventId, platform::text::Quote(eventId)));
        }
        return at;
    }
    const auto text = firstValue(request, "since");
    if (!text) {
        return std::nullopt;
    }
    const auto at = changeFeed::ParsePosition(*text);
    if (!at) {
        refuse(writer, fmt::format(kBadSince, platform::text::Quote(*text)));
    }
    return at;
}

bool withDocuments(platform::http::ResponseWriter& writer, const platform::http::Request& request) {
    const auto text = firstValue(request, "include_docs");
    if (!text || *text == "false") {
        return false;
    }
    // Just the exact words are accepted: "TRUE" or "1" is refused rather than read as false.
    if (*text != "true") {
        refuse(writer, fmt::format(kBadDocs, platform::text::Quote(*text)));
    }
    return true;
}

std::chrono::milliseconds waitOf(platform::http::ResponseWriter& writer,
                                 const platform::http::Request& request) {
    const auto text = firstValue(request, "wait");
    if (!text) {
        return std::chrono::milliseconds(0);
    }
    const auto millis = platform::text::ParseInt64(*text);
    if (!millis || *millis < 0) {
        refuse(writer, fmt::format(kBadWait, platform::text::Quote(*text)));
    }
    // Too long a wait is shortened, not refused: wait=600000 becomes 300000 milliseconds, while
    // wait=-1 has already been answered 400.
    return std::chrono::milliseconds(std::min(*millis, kLongestWaitMillis));
}

void writeReply(platform::http::ResponseWriter& writer, const changeFeed::feedReply& reply) {
    writer.WriteHeader(reply.status);
    writer.Write(reply.body);
}

void stream(platform::http::ResponseWriter& writer, changeFeed::feed& feed,
            const changeFeed::feedQuery& query) {
    // A refusal has its own status and body, so it must be found before the reply is opened as a
    // stream. It also still goes out with the JSON content type, which the next step replaces.
    if (auto refusal = feed.Refusal(query)) {
        writeReply(writer, *refusal);
        return;
    }
    writer.Header().Set("Content-Type", kEventStream);
    writer.Header().Set("Cache-Control", "no-cache");
    feed.Follow(query, writer.Open(platform::http::OpenReply::Kind::Stream));
}

}  // namespace

void ChangesFinalHandler(platform::http::ResponseWriter& writer,
                         const platform::http::Request& request) {
    errorHandling::Try(kPosition, writer, [&] {
        essentials::InjectJSONTypeToHeader(writer);
        // All parameters are checked before the feed is touched, so a stream request with a
        // malformed wait is refused too, although streaming does not use the value.
        requireKnownParams(writer, request, {"since", "prefix", "limit", "include_docs", "wait"});
        requireWellFormedQuery(writer, request);
        changeFeed::feedQuery query;
        query.limit = pageLimit(writer, request);
        query.since = since(writer, request);
        query.prefix = std::string(firstValue(request, "prefix").value_or(""));
        query.withDocuments = withDocuments(writer, request);
        const auto wait = waitOf(writer, request);
        changeFeed::feed& feed = *changeFeed::ProcessFeed();
        if (wantsStream(request)) {
            stream(writer, feed, query);
            return;
        }
        changeFeed::feedReply reply = feed.List(query);
        // Waiting makes sense only for a successful listing without changes. An error, a listing
        // with entries, or a wait of 0 (also the default) is answered at once.
        if (reply.status != 200 || !reply.empty || wait.count() == 0) {
            writeReply(writer, reply);
            return;
        }
        // The same query goes to the feed again, so the long-poll keeps the position, prefix and
        // limit of the listing that came back empty.
        feed.Wait(query, wait, writer.Open(platform::http::OpenReply::Kind::Deferred));
    });
}

}  // namespace finalHandlers
