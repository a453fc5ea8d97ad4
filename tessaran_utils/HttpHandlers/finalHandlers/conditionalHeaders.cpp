/*
 * Turns If-Match and If-None-Match into a condition that a write can hand to the tree. Each header
 * is split into strong and weak tags, a malformed one being answered 400, and the lists are moved
 * into a callable that compares them with the key's newest revision when the tree invokes it. The
 * tags are views into the header text, so neither the lists nor the callable may outlive the
 * request. Having no condition is distinct from having one that holds, and callers use it to
 * choose the unconditional write.
 */
#include "tessaran_utils/HttpHandlers/finalHandlers/conditionalHeaders.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text/text.hpp"
#include "tessaran_utils/errorHandling/catcher.hpp"

namespace finalHandlers {
namespace {

constexpr const char* kBadCondition = "Please check the conditional request headers";
constexpr const char* kNotTagList = "{}: {} is not \"*\" or a list of entity tags";
constexpr const char* kConditionFailed = "The key is not at the revision the request expects";
constexpr const char* kNewestIs = "The newest revision of the key is {}";
constexpr const char* kNoRevision = "The key has no revision";
constexpr std::string_view kNoRevisionTag = "\"-1\"";
constexpr std::string_view kIfMatch = "If-Match";
constexpr std::string_view kIfNoneMatch = "If-None-Match";
constexpr int kPreconditionFailed = 412;

std::string_view trimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A quoted tag: a double quote, characters other than the quote and controls, a double quote.
bool isQuotedTag(std::string_view tag) {
    // The length test rejects a lone quote character, which would otherwise pass as both the
    // opening and the closing quote. The empty tag "" is accepted.
    if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') {
        return false;
    }
    return std::none_of(tag.begin() + 1, tag.end() - 1, [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would fall below 0x21; the
        // cast keeps them allowed. The bound 0x21 excludes the space along with the controls.
        const auto byte = static_cast<unsigned char>(c);
        return byte == '"' || byte < 0x21 || byte == 0x7f;
    });
}

bool lists(const std::vector<std::string_view>& tags, std::string_view tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Whether the conditions hold for a key whose newest revision is `newest` (none: no revision).
bool holds(const std::optional<tagList>& ifMatch, const std::optional<tagList>& ifNoneMatch,
           const std::optional<bTreeHandling::revisionStamp>& newest) {
    const std::string current = newest ? entityTag(*newest) : std::string(kNoRevisionTag);
    // Only strong tags can satisfy If-Match, so W/"3-ab" does not match revision "3-ab". For a key
    // without revision * fails, but the listed tag "-1" holds, which lets a client demand that the
    // key is still unwritten.
    if (ifMatch && !(ifMatch->any ? newest.has_value() : lists(ifMatch->strong, current))) {
        return false;
    }
    // Without a revision there is nothing If-None-Match could exclude, so it holds whatever it
    // lists, * included. When both headers are sent, both must hold.
    if (!ifNoneMatch || !newest) {
        return true;
    }
    return !listsWeakly(*ifNoneMatch, current);
}

std::optional<tagList> headerTags(platform::http::ResponseWriter& writer,
                                  const platform::http::Request& request, std::string_view name) {
    // An absent header sets no condition, whereas one that is present but empty reaches the parser
    // and is refused as malformed.
    if (!request.Header().Has(name)) {
        return std::nullopt;
    }
    const auto values = request.Header().Values(name);
    auto tags = parseTagList(values);
    if (!tags) {
        std::string joined;
        for (const auto value : values) {
            joined += joined.empty() ? "" : ", ";
            joined += value;
        }
        errorHandling::IfErrBuildJSONAndOrPanic(
            writer, fmt::format(kNotTagList, name, platform::text::Quote(joined)), 400,
            kBadCondition, essentials::Control::PanicAfterReply);
    }
    return tags;
}

}  // namespace

std::string entityTag(const bTreeHandling::revisionStamp& revision) {
    return fmt::format("\"{}-{}\"", revision.Position, revision.Digest);
}

std::optional<tagList> parseTagList(const std::vector<std::string_view>& fieldValues) {
    tagList tags;
    bool empty = true;
    for (const std::string_view value : fieldValues) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = value.find(',', start);
            // At the last item comma is npos, and substr cuts the oversized length down to the
            // rest of the value.
            const std::string_view item = trimBlanks(value.substr(start, comma - start));
            if (item == "*") {
                tags.any = true;
            } else if (item.starts_with("W/") && isQuotedTag(item.substr(2))) {
                tags.weak.push_back(item.substr(2));
            } else if (isQuotedTag(item)) {
                tags.strong.push_back(item);
            } else if (!item.empty()) {
                // Empty items are skipped, so "1-a",,"2-b" gives two tags, but a single bad item
                // rejects the field as a whole; dropping it silently would change what the client
                // asked for.
                return std::nullopt;
            }
            empty = empty && item.empty();
            if (comma == std::string_view::npos) {
                break;
            }
            start = comma + 1;
        }
    }
    // * stands alone: combined with tags it makes the field malformed, as does a field made up of
    // nothing but blanks and commas.
    const bool mixed = tags.any && (!tags.strong.empty() || !tags.weak.empty());
    if (empty || mixed) {
        return std::nullopt;
    }
    return tags;
}

// Weak tags were stored without their W/ mark, so one plain comparison serves both lists.
bool listsWeakly(const tagList& tags, std::string_view current) {
    return tags.any || lists(tags.strong, current) || lists(tags.weak, current);
}

bTreeHandling::revisionCondition tagCondition(std::optional<tagList> ifMatch,
                                              std::optional<tagList> ifNoneMatch) {
    // The result follows the error convention: no value means the write may go ahead, a text is
    // the refusal. With the newest revision at "3-ab", If-Match: "2-cd" yields a text naming
    // "3-ab", which tells the client what to read before trying again.
    return [ifMatch = std::move(ifMatch), ifNoneMatch = std::move(ifNoneMatch)](
               const std::optional<bTreeHandling::revisionStamp>& newest) -> platform::Error {
        if (holds(ifMatch, ifNoneMatch, newest)) {
            return std::nullopt;
        }
        return newest ? fmt::format(kNewestIs, entityTag(*newest)) : std::string(kNoRevision);
    };
}

std::optional<bTreeHandling::revisionCondition> requestCondition(
    platform::http::ResponseWriter& writer, const platform::http::Request& request) {
    auto ifMatch = headerTags(writer, request, kIfMatch);
    auto ifNoneMatch = headerTags(writer, request, kIfNoneMatch);
    if (!ifMatch && !ifNoneMatch) {
        return std::nullopt;
    }
    return tagCondition(std::move(ifMatch), std::move(ifNoneMatch));
}

void replyConditionRefused(platform::http::ResponseWriter& writer, const platform::Error& refusal) {
    errorHandling::IfErrBuildJSONAndOrPanic(writer, refusal, kPreconditionFailed, kConditionFailed,
                                            essentials::Control::PanicAfterReply);
}

}  // namespace finalHandlers
