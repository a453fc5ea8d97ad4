#pragma once
// Internal to the unit: the preconditions of a conditional write. A key's entity tag is the
// stamp of its newest revision, the number and the digest joined by "-" in quotes
// ("3-9f86d081884c7d65"), so that no tag handed out before a clear matches a revision stored
// after it; "-1" stands for a key without revision. If-Match holds when it lists the current tag
// (or is * and the key has a revision), If-None-Match when it does not (or is * and the key has
// no revision).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/process/error.hpp"
#include "tessaran_utils/bTreeHandling/nodeContainer.hpp"

namespace finalHandlers {

// The entity tag of a revision.
std::string entityTag(const bTreeHandling::revisionStamp& revision);

// A field value of If-Match or If-None-Match: "*", or a comma-separated list of quoted tags,
// each perhaps marked weak by "W/".
struct tagList {
    bool any = false;
    std::vector<std::string_view> strong;  // the tags with their quotes
    std::vector<std::string_view> weak;    // the same, without "W/"
};

// The tags of the field's values taken together; none for a malformed field.
std::optional<tagList> parseTagList(const std::vector<std::string_view>& fieldValues);

// The condition of an If-Match and an If-None-Match field (none: absent), as a conditional
// write heeds them; its refusal names the key's newest tag.
bTreeHandling::revisionCondition tagCondition(std::optional<tagList> ifMatch,
                                              std::optional<tagList> ifNoneMatch);

// Whether an If-None-Match field of a read lists `current` (weak comparison) or is "*".
bool listsWeakly(const tagList& tags, std::string_view current);

// The condition the request's If-Match and If-None-Match fields set, none when it has neither.
// A malformed field is answered 400; the error reply ends the handler by the guard's exception.
std::optional<bTreeHandling::revisionCondition> requestCondition(
    platform::http::ResponseWriter& writer, const platform::http::Request& request);

// Answers a refused condition with 412 and the error envelope naming the current revision.
void replyConditionRefused(platform::http::ResponseWriter& writer, const platform::Error& refusal);

}  // namespace finalHandlers
