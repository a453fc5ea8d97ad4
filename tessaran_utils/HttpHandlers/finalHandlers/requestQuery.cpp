/*
 * Reads and checks the query parameters of the listing handlers, partly from the parsed query and
 * partly from its raw text. The number readers share numberParam, which returns a default for an
 * absent name and refuses text that is no number or is too small. Refusals go out as 400 with one
 * common hint and leave by exception, so code after a check can rely on what it checked.
 */
#include "tessaran_utils/HttpHandlers/finalHandlers/requestQuery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "platform/text/text.hpp"
#include "platform/text/url.hpp"
#include "tessaran_utils/errorHandling/catcher.hpp"

namespace finalHandlers {
namespace {

constexpr const char* kBadQuery = "Please check the query parameters";
constexpr const char* kParamNotAllowed = "This parameter is not allowed -> ({})";
constexpr const char* kParamWithoutValue = "This parameter has no value -> ({})";
constexpr const char* kParamUndecodable = "This parameter cannot be decoded -> ({})";
constexpr const char* kBadLimit = "limit must be a whole number of at least 1, not {}";
constexpr const char* kBadStart = "from must be a whole number of at least 0, not {}";
constexpr std::int64_t kDefaultLimit = 1000;
constexpr std::int64_t kMaxLimit = 10000;

// The parameter as a number of at least `least`, or the error reply.
std::int64_t numberParam(platform::http::ResponseWriter& writer,
                         const platform::http::Request& request, std::string_view name,
                         std::int64_t fallback, std::int64_t least, const char* errorFormat) {
    const auto found = request.Query().find(name);
    // Unlike in firstValue, an empty value does not count as absent here: "limit=" goes on to the
    // parser and is refused.
    if (found == request.Query().end() || found->second.empty()) {
        return fallback;
    }
    const std::string_view text = found->second.front();
    const auto number = platform::text::ParseInt64(text);
    // The reply has to throw, because the number is dereferenced below. With least 1, "0" parses
    // but is refused all the same.
    if (!number || *number < least) {
        // The format arrives as an argument, so fmt cannot check it at compile time; each
        // errorFormat needs exactly one placeholder for the quoted text.
        errorHandling::IfErrBuildJSONAndOrPanic(
            writer, fmt::format(fmt::runtime(errorFormat), platform::text::Quote(text)), 400,
            kBadQuery, essentials::Control::PanicAfterReply);
    }
    return *number;
}

void refuseQuery(platform::http::ResponseWriter& writer, std::string message) {
    errorHandling::IfErrBuildJSONAndOrPanic(writer, std::move(message), 400, kBadQuery,
                                            essentials::Control::PanicAfterReply);
}

}  // namespace

// Only the first value counts: if it is empty the result is nullopt, even when the name is
// repeated with a value. The result is a view and must not outlive the request's query data.
std::optional<std::string_view> firstValue(const platform::http::Request& request,
                                           std::string_view name) {
    const auto found = request.Query().find(name);
    if (found == request.Query().end() || found->second.empty() || found->second.front().empty()) {
        return std::nullopt;
    }
    return found->second.front();
}

// Names are compared exactly, so "Limit" is refused where "limit" is allowed. The first unknown
// name ends the check.
void requireKnownParams(platform::http::ResponseWriter& writer,
                        const platform::http::Request& request,
                        std::initializer_list<std::string_view> allowed) {
    for (const auto& [name, values] : request.Query()) {
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            refuseQuery(writer, fmt::format(kParamNotAllowed, name));
        }
    }
}

// Walks the raw query pair by pair. In "a=1&&b" the first pair passes, the empty one is skipped
// and "b" is refused for its missing "=".
void requireWellFormedQuery(platform::http::ResponseWriter& writer,
                            const platform::http::Request& request) {
    std::string_view rest = request.RawQuery();
    while (!rest.empty()) {
        const std::size_t end = rest.find_first_of("&;");
        const std::string_view pair = rest.substr(0, end);
        // For the last pair end is npos, and npos + 1 would wrap to 0, remove nothing and keep the
        // loop running forever.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (pair.empty()) {
            continue;
        }
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) {
            refuseQuery(writer, fmt::format(kParamWithoutValue, pair));
        }
        // Only the first "=" separates, so "after=a=b" has the value "a=b".
        if (!platform::text::QueryUnescape(pair.substr(0, equals)) ||
            !platform::text::QueryUnescape(pair.substr(equals + 1))) {
            refuseQuery(writer, fmt::format(kParamUndecodable, pair));
        }
    }
}

std::size_t pageLimit(platform::http::ResponseWriter& writer,
                      const platform::http::Request& request) {
    const std::int64_t limit = numberParam(writer, request, "limit", kDefaultLimit, 1, kBadLimit);
    // The number is at least 1 here, so the cast cannot wrap; 50000 is cut to 10000.
    return static_cast<std::size_t>(std::min(limit, kMaxLimit));
}

std::size_t pageStart(platform::http::ResponseWriter& writer,
                      const platform::http::Request& request) {
    // The lower bound of 0 keeps a negative number from turning into a huge unsigned start.
    return static_cast<std::size_t>(numberParam(writer, request, "from", 0, 0, kBadStart));
}

}  // namespace finalHandlers
