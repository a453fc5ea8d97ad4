/*
 * Answers a request for the revisions of one key with a page of them as JSON. The handler derives
 * the key context, fetches the node, checks the query and turns the revision number in from into a
 * position in the history. Key errors are therefore reported before query errors, and the history
 * is read only when nothing was refused.
 */
#include <fmt/format.h>

#include <algorithm>

#include "essentials/injectJsonRespHeader.hpp"
#include "platform/json/writer.hpp"
#include "platform/logging/logging.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/finalHandlers.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/listedName.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/requestKey.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/requestQuery.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/storeReads.hpp"
#include "tessaran_utils/errorHandling/catcher.hpp"
#include "tessaran_utils/errorHandling/try.hpp"

namespace finalHandlers {
namespace {

constexpr const char* kPosition = "FinalHandler->RevisionsFinalHandler()";
constexpr const char* kListed =
    "Revision list sent -> (ID: {}) | (Key name: {}) | (Revisions: {}) -> send back to (Client: "
    "{})";

// An encoded JSON string of the metadata, or null for a revision without metadata.
void rawOrNull(platform::json::Writer& json, std::string_view encoded) {
    if (encoded.empty()) {
        json.Null();
    } else {
        // The text is already quoted and escaped; String would encode it a second time.
        json.Raw(encoded);
    }
}

// Lists the positions from up to but not including end, counted from the oldest revision still
// held. The caller keeps end within history.Count().
std::string encodeHistory(std::string_view keyName, const bTreeHandling::RevisionHistory& history,
                          std::size_t from, std::size_t end) {
    platform::json::Writer json;
    json.BeginObject();
    writeKeyName(json, keyName);
    json.Key("revision_count");
    // This is the count of the whole history, not of the page: two listed out of five still give
    // 5.
    json.Int(static_cast<std::int64_t>(history.Count()));
    json.Key("revisions");
    json.BeginArray();
    for (std::size_t position = from; position < end; ++position) {
        const auto revision = history.At(position);
        json.BeginObject();
        json.Key("rev_nbr");
        json.Int(revision.RevNbr);
        json.Key("created_at");
        rawOrNull(json, revision.CreatedAt);
        json.Key("remote_addr");
        rawOrNull(json, revision.RemoteAddr);
        json.Key("size");
        json.Int(static_cast<std::int64_t>(revision.Size));
        json.EndObject();
    }
    json.EndArray();
    json.Key("more");
    json.Bool(end < history.Count());
    json.EndObject();
    return json.Release();
}

}  // namespace

void RevisionsFinalHandler(platform::http::ResponseWriter& writer,
                           const platform::http::Request& request) {
    errorHandling::Try(kPosition, writer, [&] {
        essentials::InjectJSONTypeToHeader(writer);
        const auto key = requestKey(writer, request, 400);
        const auto& node = nodeForRead(writer, key, std::nullopt);
        requireKnownParams(writer, request, {"from", "limit"});
        requireWellFormedQuery(writer, request);
        const std::size_t from = pageStart(writer, request);
        const std::size_t limit = pageLimit(writer, request);
        const auto history = node.History();
        // `from` is a revision number; a compaction may have dropped the ones before First.
        const auto first = static_cast<std::size_t>(history.First());
        // The comparison comes before the subtraction because unsigned values would wrap. With
        // First 5 and Count 10, from 2 gives position 0, from 8 gives 3, and from 40 gives 35, cut
        // to 10, which yields an empty page.
        const std::size_t start = std::min(from < first ? 0 : from - first, history.Count());
        // Start never exceeds Count, so end is never below start and end - start cannot wrap.
        // Start 3 and limit 4 give end 7 of 10, so "more" is true.
        const std::size_t end = std::min(history.Count(), start + limit);
        platform::logging::Infof(kListed, key.GetNodeID(), key.GetKeyStrName(), end - start,
                                 request.RemoteAddr());
        writer.Write(encodeHistory(key.GetKeyStrName(), history, start, end));
    });
}

}  // namespace finalHandlers
