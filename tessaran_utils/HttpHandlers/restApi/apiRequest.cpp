/*
 * Turns the raw parts of a request (key, conditional headers, Content-Type and query) into checked
 * values for the route handlers. A malformed part ends in `refuse`, which writes the reply and
 * throws, so a helper returns only with a usable value and its callers test for no error.
 * requireParams has to run ahead of paramOf, numberParam and flagParam: these read the first value
 * of one name and do not notice unknown, repeated or undecodable parameters. Nothing is kept
 * between calls.
 */
#include "tessaran_utils/HttpHandlers/restApi/apiRequest.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text/text.hpp"
#include "platform/text/url.hpp"
#include "tessaran_utils/HttpHandlers/restApi/apiErrors.hpp"

namespace restApi {
namespace {

constexpr const char* kBadEscape = "invalid URL escape \"{}\"";
constexpr const char* kNotTagList = "{}: {} is not \"*\" or a list of entity tags";
constexpr const char* kNotJson = "Content-Type {} is not application/json";
constexpr const char* kParamNotAllowed = "The query parameter {} is not known here";
constexpr const char* kParamTwice = "The query parameter {} is given more than once";
constexpr const char* kParamUndecodable = "The query parameter {} cannot be decoded";
constexpr const char* kNotNumber = "{} must be a whole number of at least {}, not {}";
constexpr const char* kNotFlag = "{} must be true or false, not {}";
constexpr std::string_view kJsonType = "application/json";
constexpr int kBadRequest = 400;
constexpr int kUnsupportedType = 415;

// For error messages only. The separator depends on the text built so far, so empty values at the
// front add none: "" and "a" give "a".
std::string joined(const std::vector<std::string_view>& values) {
    std::string text;
    for (const auto value : values) {
        text += text.empty() ? "" : ", ";
        text += value;
    }
    return text;
}

// Changes A to Z alone, whatever the locale; bytes above 127 pass through as they are.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

// Parameters after ";" and trailing blanks do not count: "Application/JSON ; charset=utf-8"
// becomes "application/json" and matches. Structured types match by their ending, as
// "application/problem+json" does.
bool isJsonType(std::string_view contentType) {
    const std::string type = lowered(contentType.substr(0, contentType.find(';')));
    const std::string_view bare(type);
    const auto last = bare.find_last_not_of(" \t");
    // A blank type has no last character to keep and becomes empty, which matches neither form
    // below.
    const std::string_view trimmed = bare.substr(0, last == std::string_view::npos ? 0 : last + 1);
    return trimmed == kJsonType ||
           (trimmed.starts_with("application/") && trimmed.ends_with("+json"));
}

// Each pair of the raw query: its name decoded, or none when it cannot be.
void checkPairs(platform::http::ResponseWriter& writer, std::string_view rest,
                std::optional<std::string_view> key) {
    while (!rest.empty()) {
        // ";" separates pairs just as "&" does, so "a=1;b=2" is checked as two pairs.
        const std::size_t end = rest.find_first_of("&;");
        const std::string_view pair = rest.substr(0, end);
        // Drops the pair with its separator, or all that is left after the last one; this is what
        // ends the loop, and it must come before the `continue` below.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (pair.empty()) {
            continue;
        }
        // Only the first "=" splits: "a=b=c" is the name "a" with the value "b=c". Without "=" the
        // whole pair is the name and the value is empty.
        const std::size_t equals = pair.find('=');
        const std::string_view name = pair.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        if (!platform::text::QueryUnescape(name) || !platform::text::QueryUnescape(value)) {
            refuse(writer, kBadRequest, kInvalidQuery,
                   fmt::format(kParamUndecodable, platform::text::Quote(pair)), key);
        }
    }
}

}  // namespace

// The name is decoded a single time, so "%252F" yields the text "%2F" and not "/".
keyNameHandling::keyContext keyOf(platform::http::ResponseWriter& writer, std::string_view rawKey) {
    const auto name = platform::text::PathUnescape(rawKey);
    if (!name) {
        // This refusal names no key, since there is no decoded name to report; the one below has
        // it and passes it on.
        refuse(writer, kBadRequest, kInvalidKey,
               fmt::format(kBadEscape, platform::text::FirstInvalidEscape(rawKey)));
    }
    auto [context, error] = keyNameHandling::NewKeyContext(*name);
    if (error) {
        refuse(writer, kBadRequest, kInvalidKey, *error, *name);
    }
    // A structured binding is not moved implicitly on return, so a plain `return context` would
    // ask for a copy.
    return std::move(context);
}

std::optional<finalHandlers::tagList> tagsOf(platform::http::ResponseWriter& writer,
                                             const platform::http::Request& request,
                                             std::string_view field, std::string_view key) {
    // Absence is settled before parsing, so that none means "no such field" and a field that does
    // not parse is refused instead of being taken for absent.
    if (!request.Header().Has(field)) {
        return std::nullopt;
    }
    // All values of a repeated field are parsed as one list; they are joined only to be quoted in
    // the message.
    const auto values = request.Header().Values(field);
    auto tags = finalHandlers::parseTagList(values);
    if (!tags) {
        refuse(writer, kBadRequest, kInvalidCondition,
               fmt::format(kNotTagList, field, platform::text::Quote(joined(values))), key);
    }
    return tags;
}

std::optional<bTreeHandling::revisionCondition> conditionOf(platform::http::ResponseWriter& writer,
                                                            const platform::http::Request& request,
                                                            std::string_view key) {
    // Both fields are parsed before either is used, so a malformed If-None-Match is refused even
    // beside a good If-Match.
    auto ifMatch = tagsOf(writer, request, "If-Match", key);
    auto ifNoneMatch = tagsOf(writer, request, "If-None-Match", key);
    if (!ifMatch && !ifNoneMatch) {
        return std::nullopt;
    }
    return finalHandlers::tagCondition(std::move(ifMatch), std::move(ifNoneMatch));
}

void requireJsonBody(platform::http::ResponseWriter& writer, const platform::http::Request& request,
                     std::optional<std::string_view> key) {
    if (!request.Header().Has("Content-Type")) {
        return;
    }
    const std::string_view type = request.Header().Get("Content-Type");
    // Judges the declared type alone; whether the body really is JSON shows only when the caller
    // parses it.
    if (!isJsonType(type)) {
        refuse(writer, kUnsupportedType, kUnsupportedMediaType,
               fmt::format(kNotJson, platform::text::Quote(type)), key);
    }
}

void requireParams(platform::http::ResponseWriter& writer, const platform::http::Request& request,
                   std::initializer_list<std::string_view> allowed,
                   std::optional<std::string_view> key) {
    // The raw text goes first, because the parsed query below cannot be relied on to show a pair
    // that failed to decode.
    checkPairs(writer, request.RawQuery(), key);
    for (const auto& [name, values] : request.Query()) {
        // With an empty `allowed`, as putKey and deleteKey pass, every parameter is refused.
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            refuse(writer, kBadRequest, kInvalidQuery,
                   fmt::format(kParamNotAllowed, platform::text::Quote(name)), key);
        }
        // paramOf takes the first value, so "limit=1&limit=2" would otherwise silently drop the
        // second.
        if (values.size() > 1) {
            refuse(writer, kBadRequest, kInvalidQuery,
                   fmt::format(kParamTwice, platform::text::Quote(name)), key);
        }
    }
}

// The result is a view of text held by the request and must not be kept beyond it.
std::optional<std::string_view> paramOf(const platform::http::Request& request,
                                        std::string_view name) {
    const auto found = request.Query().find(name);
    if (found == request.Query().end() || found->second.empty()) {
        return std::nullopt;
    }
    return found->second.front();
}

std::optional<std::int64_t> numberParam(platform::http::ResponseWriter& writer,
                                        const platform::http::Request& request,
                                        std::string_view name, std::int64_t least,
                                        std::optional<std::string_view> key) {
    const auto text = paramOf(request, name);
    if (!text) {
        return std::nullopt;
    }
    const auto number = platform::text::ParseInt64(*text);
    // Text that is no number and a number below `least` get the same refusal: limit=0 with a least
    // of 1 is a 400, not a default.
    if (!number || *number < least) {
        refuse(writer, kBadRequest, kInvalidQuery,
               fmt::format(kNotNumber, name, least, platform::text::Quote(*text)), key);
    }
    return number;
}

bool flagParam(platform::http::ResponseWriter& writer, const platform::http::Request& request,
               std::string_view name, std::optional<std::string_view> key) {
    const auto text = paramOf(request, name);
    if (!text || *text == "false") {
        return false;
    }
    // The match is exact, so "True", "1" and an empty value are refused and not read as either
    // answer.
    if (*text != "true") {
        refuse(writer, kBadRequest, kInvalidQuery,
               fmt::format(kNotFlag, name, platform::text::Quote(*text)), key);
    }
    return true;
}

}  // namespace restApi
