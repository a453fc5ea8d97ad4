/*
 * Compacts a key's history up to the revision given as `before` and replies with the first
 * revision kept. The key and query are checked first, then the node is required, and only then is
 * the tree changed. Failures leave through refuseOutcome, so the log line and the reply are
 * reached only after a compaction that worked.
 */
#include <fmt/format.h>

#include "platform/json/writer.hpp"
#include "platform/logging/logging.hpp"
#include "tessaran_utils/HttpHandlers/restApi/apiErrors.hpp"
#include "tessaran_utils/HttpHandlers/restApi/apiRequest.hpp"
#include "tessaran_utils/HttpHandlers/restApi/routes.hpp"
#include "tessaran_utils/HttpHandlers/restApi/storeAccess.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"

namespace restApi {
namespace {

constexpr const char* kNoBefore = "before=N is required: the first revision to keep";
constexpr const char* kCompacted =
    "Compacted through the REST interface -> (ID: {}) | (Key name: {}) | (First kept: {}) -> for "
    "(Client: {})";

// The flags tell the kinds of failure apart and are read only when there is an Error. The 500 is
// for what no flag explains, so it has to stay last.
void refuseOutcome(writerRef writer, const bTreeHandling::compactOutcome& outcome,
                   std::string_view key) {
    if (!outcome.Error) {
        return;
    }
    replyIfUnavailable(writer, outcome.Unavailable, outcome.Error, key);
    if (outcome.Missing) {
        refuse(writer, 404, kKeyNotFound, *outcome.Error, key);
    }
    if (outcome.Beyond) {
        refuse(writer, 400, kInvalidQuery, *outcome.Error, key);
    }
    if (outcome.Unsupported) {
        refuse(writer, 501, kNotSupported, *outcome.Error, key);
    }
    refuse(writer, 500, kStorageFailed, *outcome.Error, key);
}

}  // namespace

void compactKey(writerRef writer, requestRef request, std::string_view rawKey) {
    const auto key = keyOf(writer, rawKey);
    const std::string_view name = key.GetKeyStrName();
    requireParams(writer, request, {"before"}, name);
    const auto before = numberParam(writer, request, "before", 0, name);
    if (!before) {
        // `refuse` does not return, which is what makes reading *before further down valid.
        refuse(writer, 400, kInvalidQuery, kNoBefore, name);
    }
    // Nothing holds the key between this check and Compact, so refuseOutcome still has to answer a
    // Missing key.
    requireNode(writer, key);
    const bTreeHandling::compactOutcome outcome = bTreeHandling::NewBtree().Compact(key, *before);
    refuseOutcome(writer, outcome, name);
    platform::logging::Infof(kCompacted, key.GetNodeID(), name, outcome.First,
                             request.RemoteAddr());
    platform::json::Writer json;
    json.BeginObject();
    writeKey(json, name);
    json.Key("first");
    // The number comes from the outcome, not from the `before` that was asked for.
    json.Int(outcome.First);
    json.EndObject();
    writer.Header().Set("Content-Type", "application/json");
    writer.Write(json.Release());
}

}  // namespace restApi
