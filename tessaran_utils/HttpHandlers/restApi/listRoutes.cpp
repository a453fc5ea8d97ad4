/*
 * Serves two listings: keys by prefix with their newest revisions, and the revisions of one key by
 * number. Both handlers check the query, cap the limit and build the whole JSON body in a string
 * before writing, so no reply is begun that cannot be finished. Entries that can no longer be read
 * are skipped, so a page may hold fewer than `limit` while `more` is true; clients must go by
 * `more`, not by the number of entries.
 */
#include <fmt/format.h>

#include <algorithm>

#include "platform/json/writer.hpp"
#include "platform/logging/logging.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/conditionalHeaders.hpp"
#include "tessaran_utils/HttpHandlers/restApi/apiErrors.hpp"
#include "tessaran_utils/HttpHandlers/restApi/apiRequest.hpp"
#include "tessaran_utils/HttpHandlers/restApi/routes.hpp"
#include "tessaran_utils/HttpHandlers/restApi/storeAccess.hpp"
#include "tessaran_utils/bTreeHandling/batch.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"

namespace restApi {
namespace {

constexpr const char* kKeysListed =
    "Key list sent through the REST interface -> (Keys: {}) | (More: {}) -> send back to "
    "(Client: {})";
constexpr const char* kRevisionsListed =
    "Revision list sent through the REST interface -> (ID: {}) | (Key name: {}) | (Revisions: "
    "{}) -> send back to (Client: {})";
constexpr const char* kNoRevisions = "The key has no revisions";
constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 1000;

// Without a limit the page is 100. A limit of 0 is refused, but 5000 is cut to 1000 without an
// error.
std::size_t limitOf(writerRef writer, requestRef request, std::optional<std::string_view> key) {
    const auto limit = numberParam(writer, request, "limit", 1, key).value_or(kDefaultLimit);
    return static_cast<std::size_t>(std::min(limit, kMaxLimit));
}

// The members of a revision in a listing: number, tag, creation time and, when asked, the
// document.
void writeRevision(platform::json::Writer& json, const foundRevision& found, bool withDoc) {
    json.Key("revision");
    json.Int(found.Revision.RevNbr());
    json.Key("etag");
    json.String(finalHandlers::entityTag(found.Revision.Stamp()));
    json.Key("created_at");
    // Null stands for an unknown time, so the member is there in either case.
    if (found.CreatedAt.empty()) {
        json.Null();
    } else {
        json.String(found.CreatedAt);
    }
    if (withDoc) {
        json.Key("doc");
        // The document is JSON text already; String would wrap it in quotes and escape it.
        json.Raw(found.Revision.Data());
    }
}

// A page of keys with their newest revisions; a key cleared since it was listed is left out.
std::string encodeKeys(const bTreeHandling::keyPage& page, bool withDocs) {
    auto& tree = bTreeHandling::NewBtree();
    platform::json::Writer json;
    json.BeginObject();
    json.Key("keys");
    json.BeginArray();
    std::optional<std::string_view> last;
    for (const auto& entry : page.Keys) {
        // Set before the skip below, so the cursor moves past keys that are left out. If a, b and
        // c are listed and c has been cleared, next_after is still "c".
        last = entry.KeyName;
        const auto [context, error] = keyNameHandling::NewKeyContext(entry.KeyName);
        // A name that makes no key context is skipped like a cleared key and does not fail the
        // whole page.
        const auto* node = error ? nullptr : tree.Get(context);
        const auto found = node ? quietRevisionOf(*node, std::nullopt) : std::nullopt;
        if (!found) {
            continue;
        }
        json.BeginObject();
        writeKey(json, entry.KeyName);
        writeRevision(json, *found, withDocs);
        json.EndObject();
    }
    json.EndArray();
    json.Key("more");
    json.Bool(page.More);
    // `last` is a view into `page`, which outlives this function. A page without keys has no
    // cursor to give, so next_after is null there.
    if (page.More && last) {
        writeName(json, "next_after", *last);
    } else {
        json.Key("next_after");
        json.Null();
    }
    json.EndObject();
    return json.Release();
}

// Revision numbers are taken as running without gaps from the oldest kept. With 10 revisions from
// 5, newest is 14; from=0 and limit=4 give start 5 and end 9, so 5 to 8 are listed and `more` is
// true. With from=12 the end is 15 and `more` is false.
std::string encodeRevisions(const bTreeHandling::IHandelWithNodes& node, std::string_view name,
                            std::int64_t from, std::size_t limit, bool withDocs,
                            std::size_t& listed) {
    const auto history = node.History();
    // The history can be cleared after the caller's check. Then first is 0, newest is -1 and end
    // is 0, which gives an empty array and `more` false.
    const std::int64_t first = history.Count() == 0 ? 0 : history.At(0).RevNbr;
    const std::int64_t newest = first + static_cast<std::int64_t>(history.Count()) - 1;
    const std::int64_t start = std::max(from, first);
    const std::int64_t end = std::min(newest + 1, start + static_cast<std::int64_t>(limit));
    platform::json::Writer json;
    json.BeginObject();
    writeKey(json, name);
    json.Key("first");
    json.Int(first);
    json.Key("newest");
    json.Int(newest);
    json.Key("revisions");
    json.BeginArray();
    listed = 0;
    for (std::int64_t n = start; n < end; ++n) {
        const auto found = quietRevisionOf(node, n);
        // A revision that cannot be read any more is passed over, and `listed` counts only those
        // written.
        if (!found) {
            continue;
        }
        json.BeginObject();
        writeRevision(json, *found, withDocs);
        json.EndObject();
        ++listed;
    }
    json.EndArray();
    json.Key("more");
    // `end` is exclusive, so it is itself the first number not covered by this page.
    json.Bool(end <= newest);
    json.EndObject();
    return json.Release();
}

}  // namespace

void listKeys(writerRef writer, requestRef request) {
    requireParams(writer, request, {"prefix", "after", "limit", "include_docs"}, std::nullopt);
    const std::size_t limit = limitOf(writer, request, std::nullopt);
    const bool withDocs = flagParam(writer, request, "include_docs", std::nullopt);
    const std::string_view prefix = paramOf(request, "prefix").value_or("");
    // Kept optional, unlike the prefix, so that ListKeys can tell an absent `after` from an empty
    // one.
    const auto after = paramOf(request, "after");
    std::string body;
    std::size_t count = 0;
    bool more = false;
    // Listing and encoding belong in the same consistent read, since encodeKeys goes back to the
    // tree for each key. The results are assigned and not added to, so a second run would simply
    // replace the first. Nothing is sent from inside.
    bTreeHandling::ReadConsistently([&] {
        const auto page = bTreeHandling::NewBtree().ListKeys(prefix, after, limit);
        body = encodeKeys(page, withDocs);
        // Counts the keys listed, including those encodeKeys left out, so the log may show more
        // than the reply holds.
        count = page.Keys.size();
        more = page.More;
    });
    platform::logging::Infof(kKeysListed, count, more, request.RemoteAddr());
    writer.Header().Set("Content-Type", "application/json");
    writer.Write(body);
}

void listRevisions(writerRef writer, requestRef request, std::string_view rawKey) {
    const auto key = keyOf(writer, rawKey);
    const std::string_view name = key.GetKeyStrName();
    requireParams(writer, request, {"from", "limit", "include_docs"}, name);
    // The default of 0 means the oldest kept revision, as encodeRevisions raises it to `first`.
    const std::int64_t from = numberParam(writer, request, "from", 0, name).value_or(0);
    const std::size_t limit = limitOf(writer, request, name);
    const bool withDocs = flagParam(writer, request, "include_docs", name);
    const auto& node = nodeOf(writer, key, std::nullopt);
    // A node may exist without revisions; that is answered as a missing key, not as an empty list.
    if (node.History().Count() == 0) {
        refuse(writer, 404, kKeyNotFound, kNoRevisions, name);
    }
    std::size_t listed = 0;
    const std::string body = encodeRevisions(node, name, from, limit, withDocs, listed);
    platform::logging::Infof(kRevisionsListed, key.GetNodeID(), name, listed, request.RemoteAddr());
    writer.Header().Set("Content-Type", "application/json");
    writer.Write(body);
}

}  // namespace restApi
