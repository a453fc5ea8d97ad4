#pragma once
// Internal to the unit: the store as the routes read it, each miss answered in the interface's
// error shape (see apiErrors.hpp), which ends the handler.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/response.hpp"
#include "platform/json/writer.hpp"
#include "platform/process/error.hpp"
#include "tessaran_utils/bTreeHandling/dataModel.hpp"
#include "tessaran_utils/bTreeHandling/nodeContainer.hpp"
#include "tessaran_utils/keyNameHandling/keyNameToIdConverter.hpp"

namespace restApi {

// The key's node for a read of revision revNbr (none: the newest): 404 key_not_found without
// one, 503 store_unavailable when a shared store cannot answer.
const bTreeHandling::IHandelWithNodes& nodeOf(platform::http::ResponseWriter& writer,
                                              const keyNameHandling::keyContext& key,
                                              std::optional<std::int64_t> revNbr);

// The lookup of a write: 404 key_not_found without a node, 503 when the store cannot answer.
void requireNode(platform::http::ResponseWriter& writer, const keyNameHandling::keyContext& key);

// A revision read with its creation time (an RFC 3339 text, empty when it has none).
struct foundRevision {
    bTreeHandling::DataModel Revision;
    std::string CreatedAt;
};

// Revision revNbr (none: the newest): 404 key_not_found for a key without revisions, 410
// revision_compacted for one dropped by a compaction, 404 revision_not_found beyond the newest.
foundRevision revisionOf(platform::http::ResponseWriter& writer,
                         const bTreeHandling::IHandelWithNodes& node,
                         std::optional<std::int64_t> revNbr, std::string_view key);

// The same without a reply: none when the revision is not there.
std::optional<foundRevision> quietRevisionOf(const bTreeHandling::IHandelWithNodes& node,
                                             std::optional<std::int64_t> revNbr);

// 503 store_unavailable with Retry-After when `unavailable` and `error` say so; nothing else.
void replyIfUnavailable(platform::http::ResponseWriter& writer, bool unavailable,
                        const platform::Error& error, std::optional<std::string_view> key);

// The "key" member, with "key_encoding": "percent" for a name that is not valid UTF-8: every
// byte but letters, digits and "-_.~" as %XX, the form that stands as it is in a key's path and
// as the value of `after`.
void writeKey(platform::json::Writer& json, std::string_view name);
// The same under another member name (`member` and `member`_encoding).
void writeName(platform::json::Writer& json, std::string_view member, std::string_view name);

}  // namespace restApi
