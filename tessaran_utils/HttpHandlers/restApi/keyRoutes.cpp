/*
 * Reads, stores and deletes the revisions of a single key. Each handler decodes the key, then
 * checks the query, the conditional headers and, for a store, the body before it asks the tree for
 * anything, so a malformed request changes nothing. Changes come back as a conditionalOutcome,
 * which refuseFailedChange turns into an error reply; the code after it runs only for a change
 * that was made.
 */
#include <fmt/format.h>

#include "platform/json/canonical.hpp"
#include "platform/json/writer.hpp"
#include "platform/logging/logging.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/conditionalHeaders.hpp"
#include "tessaran_utils/HttpHandlers/restApi/apiErrors.hpp"
#include "tessaran_utils/HttpHandlers/restApi/apiRequest.hpp"
#include "tessaran_utils/HttpHandlers/restApi/routes.hpp"
#include "tessaran_utils/HttpHandlers/restApi/storeAccess.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"

namespace restApi {
namespace {

constexpr const char* kNotObject = "The document must be a JSON object or null, not {}";
constexpr const char* kBadDocument = "The body is not a JSON document: {}";
constexpr const char* kNothingToDelete = "The key has no revisions to delete";
constexpr const char* kStoreFailed = "The store failed; the change was not made: {}";
constexpr const char* kStored =
    "Stored through the REST interface -> (ID: {}) | (Key name: {}) | (RevNbr: {}) -> for "
    "(Client: {})";
constexpr const char* kDeleted =
    "Deleted through the REST interface -> (ID: {}) | (Key name: {}) -> for (Client: {})";
constexpr std::string_view kRevisionHeader = "Tessaran-Revision";
constexpr std::string_view kCreatedAtHeader = "Tessaran-Created-At";

// getKey calls this before it chooses between 200 and 304, so both carry the same tag and revision
// number. An unknown creation time leaves its header out instead of sending it empty.
void setRevisionHeaders(writerRef writer, const foundRevision& found) {
    writer.Header().Set("ETag", finalHandlers::entityTag(found.Revision.Stamp()));
    writer.Header().Set(kRevisionHeader, std::to_string(found.Revision.RevNbr()));
    if (!found.CreatedAt.empty()) {
        writer.Header().Set(kCreatedAtHeader, found.CreatedAt);
    }
}

// The body as canonical content: one JSON object, or null.
std::string documentOf(writerRef writer, requestRef request, std::string_view key) {
    using platform::json::Kind;
    requireJsonBody(writer, request, key);
    // What gets stored is the canonical form, not the bytes the client sent.
    auto content = platform::json::Canonicalise(request.Body());
    if (content.error) {
        refuse(writer, 400, kInvalidDocument, fmt::format(kBadDocument, *content.error), key);
    }
    // Valid JSON is not enough: "[1]" and "5" parse but are refused here, while null passes.
    if (content.kind != Kind::kObject && content.kind != Kind::kNull) {
        refuse(writer, 400, kInvalidDocument,
               fmt::format(kNotObject, platform::json::KindName(content.kind)), key);
    }
    // A member of a local is not moved implicitly on return, so std::move saves copying the
    // document.
    return std::move(content.bytes);
}

// The new revision's tag is read back by its number: a later append cannot change it, and a
// clear in between leaves the reply without one.
void replyStored(writerRef writer, const keyNameHandling::keyContext& key, std::int64_t revNbr) {
    if (const auto* node = bTreeHandling::NewBtree().Get(key)) {
        const bTreeHandling::revisionRead read = node->ReadRevision(revNbr);
        if (read.State == bTreeHandling::revisionState::kFound) {
            writer.Header().Set("ETag", finalHandlers::entityTag(read.Revision.Stamp()));
        }
    }
    // Set even when the read above found nothing, since the append itself reported this number.
    writer.Header().Set(kRevisionHeader, std::to_string(revNbr));
    platform::json::Writer json;
    json.BeginObject();
    writeKey(json, key.GetKeyStrName());
    json.Key("revision");
    json.Int(revNbr);
    json.EndObject();
    writer.Header().Set("Content-Type", "application/json");
    writer.WriteHeader(201);
    writer.Write(json.Release());
}

// The outcome of a change: 503, 412 or 500, or nothing when it was made.
void refuseFailedChange(writerRef writer, const bTreeHandling::conditionalOutcome& outcome,
                        std::string_view key) {
    // The order decides the status. A refused change may carry its reason in Error as well, so
    // testing Error before Refused would turn a 412 into a 500.
    replyIfUnavailable(writer, outcome.Unavailable, outcome.Error, key);
    if (outcome.Refused) {
        refuse(writer, 412, kPreconditionFailed, outcome.Error.value_or(""), key);
    }
    if (outcome.Error) {
        refuse(writer, 500, kStorageFailed, fmt::format(kStoreFailed, *outcome.Error), key);
    }
}

}  // namespace

void getKey(writerRef writer, requestRef request, std::string_view rawKey) {
    const auto key = keyOf(writer, rawKey);
    const std::string_view name = key.GetKeyStrName();
    requireParams(writer, request, {"revision"}, name);
    const auto revNbr = numberParam(writer, request, "revision", 0, name);
    // Parsed before the key is looked up, so a malformed field is a 400 whether or not the key
    // exists.
    const auto ifNoneMatch = tagsOf(writer, request, "If-None-Match", name);
    const auto& node = nodeOf(writer, key, revNbr);
    const foundRevision found = revisionOf(writer, node, revNbr, name);
    setRevisionHeaders(writer, found);
    // A listed tag means the client already holds this revision, so the 304 goes out without a
    // document or Content-Type.
    if (ifNoneMatch && finalHandlers::listsWeakly(
                           *ifNoneMatch, finalHandlers::entityTag(found.Revision.Stamp()))) {
        writer.WriteHeader(304);
        return;
    }
    writer.Header().Set("Content-Type", "application/json");
    writer.Write(found.Revision.Data());
}

void putKey(writerRef writer, requestRef request, std::string_view rawKey) {
    const auto key = keyOf(writer, rawKey);
    const std::string_view name = key.GetKeyStrName();
    // The empty list means a store takes no parameters at all; a stray "revision=3" is refused and
    // not ignored.
    requireParams(writer, request, {}, name);
    const auto condition = conditionOf(writer, request, name);
    const std::string content = documentOf(writer, request, name);
    const auto revision =
        bTreeHandling::NewDataModel(bTreeHandling::NewMetaData(request.RemoteAddr()), content);
    auto& tree = bTreeHandling::NewBtree();
    // The condition is handed to the tree instead of being tested here: a test in this handler
    // followed by an append would leave a gap for another writer. Without a condition the revision
    // is appended whatever the newest one is.
    const bTreeHandling::conditionalOutcome outcome =
        condition ? tree.InsertIf(key, revision, *condition) : tree.Append(key, revision);
    refuseFailedChange(writer, outcome, name);
    platform::logging::Infof(kStored, key.GetNodeID(), name, outcome.RevNbr, request.RemoteAddr());
    replyStored(writer, key, outcome.RevNbr);
}

void deleteKey(writerRef writer, requestRef request, std::string_view rawKey) {
    const auto key = keyOf(writer, rawKey);
    const std::string_view name = key.GetKeyStrName();
    requireParams(writer, request, {}, name);
    auto condition = conditionOf(writer, request, name);
    // An early answer only; the deciding test is the one DelIf runs below.
    requireNode(writer, key);
    // Judged under the node's lock with the caller's condition, so that a racing delete cannot
    // make this one clear nothing and still answer 204.
    bool nothing = false;
    // It captures locals by reference, so it must not be kept beyond this call. `nothing` carries
    // out the reason that the outcome alone would not show.
    const bTreeHandling::revisionCondition hasRevision =
        [&nothing,
         &condition](const std::optional<bTreeHandling::revisionStamp>& newest) -> platform::Error {
        if (!newest) {
            nothing = true;
            return std::string(kNothingToDelete);
        }
        // Returning no error lets the delete go ahead, which is also the answer when the caller
        // sent no condition.
        return condition ? (*condition)(newest) : std::nullopt;
    };
    const bTreeHandling::conditionalOutcome outcome =
        bTreeHandling::NewBtree().DelIf(key, hasRevision);
    // Has to come before refuseFailedChange: a key without revisions is refused by the test above,
    // and would otherwise be reported as a failed precondition instead of a 404.
    if (nothing) {
        refuse(writer, 404, kKeyNotFound, kNothingToDelete, name);
    }
    refuseFailedChange(writer, outcome, name);
    platform::logging::Infof(kDeleted, key.GetNodeID(), name, request.RemoteAddr());
    writer.WriteHeader(204);
}

}  // namespace restApi
