/*
 * Looks up nodes and revisions in the tree for the routes and turns each kind of miss into its own
 * error reply. The replies go through refuse, which does not return, so a caller that gets a value
 * back can use it without another check. A read takes its node from nodeOf and hands it to
 * revisionOf, or to quietRevisionOf where a miss must not answer the request. The JSON helpers at
 * the end write key names so that names of arbitrary bytes survive.
 */
#include "tessaran_utils/HttpHandlers/restApi/storeAccess.hpp"

#include <fmt/format.h>

#include "platform/http/handler.hpp"
#include "platform/text/text.hpp"
#include "platform/text/url.hpp"
#include "tessaran_utils/HttpHandlers/restApi/apiErrors.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"

namespace restApi {
namespace {

constexpr const char* kNoKey = "The key does not exist";
constexpr const char* kNoRevisions = "The key has no revisions";
constexpr const char* kNoSuchRevision = "The key has no revision {}; it holds {} - {}";
constexpr const char* kCompacted = "Revision {} was dropped by a compaction; the key holds {} - {}";
constexpr const char* kRetryAfterSeconds = "1";
constexpr std::string_view kPercentEncoding = "percent";
constexpr std::string_view kEncodingSuffix = "_encoding";

// Decodes one code point at a time and drops its bytes; the first undecodable one settles it.
// Empty text counts as valid.
bool isValidUtf8(std::string_view text) {
    while (!text.empty()) {
        const auto point = platform::text::DecodeUtf8(text);
        if (!point) {
            return false;
        }
        text.remove_prefix(point->length);
    }
    return true;
}

// The RFC 3339 text inside the stored JSON string (times hold no characters that need escapes).
std::string createdAtOf(const bTreeHandling::DataModel& revision) {
    const std::string_view encoded = revision.CreatedAt();
    // Guards the cut of the two quotes: below two characters, size() - 2 would wrap around. A
    // stored text of 22 characters yields the 20 between the quotes.
    if (encoded.size() < 2) {
        return {};
    }
    return std::string(encoded.substr(1, encoded.size() - 2));
}

}  // namespace

const bTreeHandling::IHandelWithNodes& nodeOf(platform::http::ResponseWriter& writer,
                                              const keyNameHandling::keyContext& key,
                                              std::optional<std::int64_t> revNbr) {
    const bTreeHandling::readLookup found =
        bTreeHandling::NewBtree().Find(key, revNbr, !platform::http::OnEventLoop());
    // Must come before the test for Missing, so that a store that could not answer yields 503 and
    // not a false 404. With `true` passed, the error alone decides.
    replyIfUnavailable(writer, true, found.Unavailable, key.GetKeyStrName());
    if (found.Missing) {
        refuse(writer, 404, kKeyNotFound, kNoKey, key.GetKeyStrName());
    }
    return *found.Node;
}

// Drops the node it finds: a write needs just the proof that the key is there.
void requireNode(platform::http::ResponseWriter& writer, const keyNameHandling::keyContext& key) {
    const bTreeHandling::readLookup found = bTreeHandling::NewBtree().FindForWrite(key);
    replyIfUnavailable(writer, true, found.Unavailable, key.GetKeyStrName());
    if (found.Missing) {
        refuse(writer, 404, kKeyNotFound, kNoKey, key.GetKeyStrName());
    }
}

std::optional<foundRevision> quietRevisionOf(const bTreeHandling::IHandelWithNodes& node,
                                             std::optional<std::int64_t> revNbr) {
    const bTreeHandling::revisionRead read = node.ReadRevision(revNbr);
    // Cleared, compacted and beyond the newest all become the same empty result here; revisionOf
    // tells them apart.
    if (read.State != bTreeHandling::revisionState::kFound) {
        return std::nullopt;
    }
    return foundRevision{read.Revision, createdAtOf(read.Revision)};
}

foundRevision revisionOf(platform::http::ResponseWriter& writer,
                         const bTreeHandling::IHandelWithNodes& node,
                         std::optional<std::int64_t> revNbr, std::string_view key) {
    using bTreeHandling::revisionState;
    const bTreeHandling::revisionRead read = node.ReadRevision(revNbr);
    // For a key that holds 5 - 9, asking for 3 gives 410 and asking for 12 gives 404, both naming
    // the range. The cases that refuse do not fall through, as refuse does not return.
    switch (read.State) {
        case revisionState::kFound:
            return {read.Revision, createdAtOf(read.Revision)};
        case revisionState::kCleared:
            refuse(writer, 404, kKeyNotFound, kNoRevisions, key);
        case revisionState::kCompacted:
            refuse(writer, 410, kRevisionCompacted,
                   fmt::format(kCompacted, revNbr.value_or(-1), read.First, read.Newest), key);
        case revisionState::kBeyond:
            break;
    }
    refuse(writer, 404, kRevisionNotFound,
           fmt::format(kNoSuchRevision, revNbr.value_or(-1), read.First, read.Newest), key);
}

void replyIfUnavailable(platform::http::ResponseWriter& writer, bool unavailable,
                        const platform::Error& error, std::optional<std::string_view> key) {
    if (!unavailable || !error) {
        return;
    }
    // Set before refuse, which ends the request; the value is in seconds.
    writer.Header().Set("Retry-After", kRetryAfterSeconds);
    refuse(writer, 503, kStoreUnavailable, *error, key);
}

void writeKey(platform::json::Writer& json, std::string_view name) {
    writeName(json, "key", name);
}

// The bytes 'a' and 0xFF become "a%FF" with a "key_encoding" of "percent" beside it. A valid name
// that reads a%FF is written as it is without that member, so a client must look for the member
// before it decodes.
void writeName(platform::json::Writer& json, std::string_view member, std::string_view name) {
    json.Key(member);
    if (isValidUtf8(name)) {
        json.String(name);
        return;
    }
    json.String(platform::text::EscapeComponent(name));
    json.Key(std::string(member).append(kEncodingSuffix));
    json.String(kPercentEncoding);
}

}  // namespace restApi
