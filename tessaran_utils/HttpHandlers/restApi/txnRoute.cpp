/*
 * Runs a transaction: the JSON body is parsed in full into a batch, the tree applies it as a
 * whole, and the outcome becomes either an error reply or a list of new revisions. txnOf builds
 * the batch through operationOf, which checks one operation at a time and refuses the request at
 * the first bad one. Each refusal leaves by refuse, so applyTxn reads as a straight line and gets
 * to its success reply just for a committed batch. Positions in the "operations" array are kept
 * throughout, in messages and in results.
 */
#include <fmt/format.h>

#include <vector>

#include "platform/json/canonical.hpp"
#include "platform/json/document.hpp"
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

constexpr const char* kBadDocument = "The body is not a JSON document: {}";
constexpr const char* kNotBatch =
    "The body must be an object with an array \"operations\" of operations";
constexpr const char* kBadOperation = "Operation {}: {}";
constexpr const char* kNotOperation = "an operation must be an object";
constexpr const char* kBadOp = "\"op\" must be \"put\" or \"delete\"";
constexpr const char* kNoKey = "\"key\" must be a non-blank string";
constexpr const char* kBadDoc = "\"doc\" of a put must be a JSON object or null";
constexpr const char* kDocOfDelete = "a delete takes no \"doc\"";
constexpr const char* kBadTag = "\"{}\" must be \"*\" or an entity tag";
constexpr const char* kUnknownMember = "unknown member \"{}\"";
constexpr const char* kFailedOperation = "Operation {} refused: {}";
constexpr const char* kApplied =
    "Transaction applied through the REST interface -> (Operations: {}) -> for (Client: {})";

// Doc stays empty for a delete. An absent tag list sets no condition, which differs from a list
// that matches nothing.
struct parsedOperation {
    bool Clear = false;
    std::string Doc;
    std::optional<finalHandlers::tagList> IfMatch;
    std::optional<finalHandlers::tagList> IfNoneMatch;
};

// The parsed transaction: the keys outlive the operations that point at them, and the body's
// document the conditions, whose tags are views into it.
struct parsedTxn {
    // Members are destroyed in reverse order of declaration: the operations first, then the keys
    // they point at, and this document last.
    platform::json::Document Source;
    std::vector<keyNameHandling::keyContext> Keys;
    std::vector<bTreeHandling::batchOperation> Operations;
};

// The index counts from 0, so the first element is reported as "Operation 0".
[[noreturn]] void refuseOperation(writerRef writer, std::size_t index, std::string_view why,
                                  std::optional<std::string_view> key) {
    refuse(writer, 400, kInvalidBatch, fmt::format(kBadOperation, index, why), key);
}

// A JSON null counts as if the member were left out. A value that is not a string and a string
// that does not parse as tags get the same 400.
std::optional<finalHandlers::tagList> tagMember(writerRef writer, std::size_t index,
                                                std::string_view member, platform::json::Node value,
                                                std::string_view key) {
    using platform::json::Kind;
    if (value.Type() == Kind::kNull) {
        return std::nullopt;
    }
    auto tags = value.Type() == Kind::kString ? finalHandlers::parseTagList({value.String()})
                                              : std::nullopt;
    if (!tags) {
        refuseOperation(writer, index, fmt::format(kBadTag, member), key);
    }
    return tags;
}

// One operation's members; the key first, so that every later refusal can name it.
std::pair<parsedOperation, keyNameHandling::keyContext> operationOf(writerRef writer,
                                                                    std::size_t index,
                                                                    platform::json::Node node) {
    using platform::json::Kind;
    if (node.Type() != Kind::kObject) {
        refuseOperation(writer, index, kNotOperation, std::nullopt);
    }
    // Stays empty when "key" is absent or not a string; both end in the refusal below, whatever
    // NewKeyContext makes of the empty text.
    std::optional<std::string_view> name;
    for (const auto& member : node.Members()) {
        if (member.name == "key" && member.value.Type() == Kind::kString) {
            name = member.value.String();
        }
    }
    auto [context, error] = keyNameHandling::NewKeyContext(name.value_or(""));
    if (!name || error) {
        refuseOperation(writer, index, kNoKey, name);
    }
    parsedOperation op;
    std::optional<std::string_view> kind;
    // Kept apart from Doc so that a "doc" of null counts as given: a put may carry it, a delete
    // with it is refused.
    bool hasDoc = false;
    for (const auto& member : node.Members()) {
        if (member.name == "key") {
            continue;
        }
        if (member.name == "op" && member.value.Type() == Kind::kString) {
            kind = member.value.String();
        } else if (member.name == "doc") {
            hasDoc = true;
            if (member.value.Type() != Kind::kObject && member.value.Type() != Kind::kNull) {
                refuseOperation(writer, index, kBadDoc, *name);
            }
            op.Doc = platform::json::Canonical(member.value);
        } else if (member.name == "if_match") {
            op.IfMatch = tagMember(writer, index, member.name, member.value, *name);
        } else if (member.name == "if_none_match") {
            op.IfNoneMatch = tagMember(writer, index, member.name, member.value, *name);
        } else if (member.name != "op") {
            // Refusing unknown members keeps a misspelt condition such as "ifmatch" from passing
            // as an unconditional write. An "op" that is not a string gets past this test and
            // fails the one on `kind` below.
            refuseOperation(writer, index, fmt::format(kUnknownMember, member.name), *name);
        }
    }
    // An empty optional differs from both texts, so a missing "op" is refused here too, and *kind
    // below has a value.
    if (kind != "put" && kind != "delete") {
        refuseOperation(writer, index, kBadOp, *name);
    }
    op.Clear = *kind == "delete";
    // Checked after the loop because "doc" may stand before "op" in the object.
    if (op.Clear && hasDoc) {
        refuseOperation(writer, index, kDocOfDelete, *name);
    }
    if (!op.Clear && !hasDoc) {
        refuseOperation(writer, index, kBadDoc, *name);
    }
    return {std::move(op), std::move(context)};
}

parsedTxn txnOf(writerRef writer, requestRef request) {
    using platform::json::Kind;
    requireJsonBody(writer, request, std::nullopt);
    parsedTxn txn;
    if (const auto error = txn.Source.Read(request.Body())) {
        refuse(writer, 400, kInvalidDocument, fmt::format(kBadDocument, *error));
    }
    const platform::json::Node root = txn.Source.Root();
    // Other members of the root are ignored. An empty array passes here and is refused by
    // ApplyBatch as an invalid batch.
    std::optional<platform::json::Node> list;
    if (root.Type() == Kind::kObject) {
        for (const auto& member : root.Members()) {
            if (member.name == "operations" && member.value.Type() == Kind::kArray) {
                list = member.value;
            }
        }
    }
    if (!list) {
        refuse(writer, 400, kInvalidBatch, kNotBatch);
    }
    // Needed for correctness, not just speed: each operation stores the address of its key in
    // Keys, and growth of the vector would move the keys away. One key is added per element, so
    // the reserved room suffices.
    txn.Keys.reserve(list->Size());
    txn.Operations.reserve(list->Size());
    // Made once, so that all puts of the transaction carry the same metadata.
    const auto meta = bTreeHandling::NewMetaData(request.RemoteAddr());
    std::size_t index = 0;
    for (const platform::json::Node node : list->Elements()) {
        // The index passed is the one before the increment and equals the position in Operations,
        // which ApplyBatch reports back as Failed.
        auto [op, key] = operationOf(writer, index++, node);
        txn.Keys.push_back(std::move(key));
        std::optional<bTreeHandling::revisionCondition> condition;
        // Without either tag list the condition stays unset, and the batch then skips the check
        // for this operation.
        if (op.IfMatch || op.IfNoneMatch) {
            condition =
                finalHandlers::tagCondition(std::move(op.IfMatch), std::move(op.IfNoneMatch));
        }
        // The empty model of a delete is a filler; the batch does not read Data when the clear
        // flag is set.
        txn.Operations.push_back(
            {&txn.Keys.back(), op.Clear,
             op.Clear ? bTreeHandling::DataModel() : bTreeHandling::NewDataModel(meta, op.Doc),
             std::move(condition)});
    }
    // Whether elided or moved, the return keeps the buffer of Keys, so the pointers in Operations
    // stay good.
    return txn;
}

// Returns for a committed batch alone; every other status ends the request with an error reply.
void refuseOutcome(writerRef writer, const bTreeHandling::batchOutcome& outcome) {
    using bTreeHandling::batchStatus;
    const std::string message = outcome.Error.value_or("");
    const std::string_view key = outcome.KeyName;
    switch (outcome.Status) {
        case batchStatus::kCommitted:
            return;
        case batchStatus::kRefused:
            refuse(writer, 409, kCompareFailed,
                   fmt::format(kFailedOperation, outcome.Failed, message), key);
        case batchStatus::kMissing:
            // A delete of a key without content is a 409 here, where the lookups for a single key
            // answer 404.
            refuse(writer, 409, kKeyNotFound,
                   fmt::format(kFailedOperation, outcome.Failed, message), key);
        case batchStatus::kInvalid:
            // The key name is empty when the fault lies in the batch as a whole, such as its size,
            // and set when two operations share a key.
            refuse(writer, 400, kInvalidBatch, message,
                   key.empty() ? std::nullopt : std::optional<std::string_view>(key));
        case batchStatus::kFailed:
            refuse(writer, 500, kStorageFailed, message);
        case batchStatus::kUnavailable:
            // The message counts as a set error, so this ends the request with 503 and
            // Retry-After.
            replyIfUnavailable(writer, true, message, std::nullopt);
            break;
        case batchStatus::kUnsupported:
            break;
    }
    refuse(writer, 501, kNotSupported, message);
}

// Results follow the order of the request. A put that made revision 4 of "a" and a delete of "b"
// give {"results":[{"key":"a","revision":4},{"key":"b","revision":null}]}.
std::string encodeResults(const parsedTxn& txn, const bTreeHandling::batchOutcome& outcome) {
    platform::json::Writer json;
    json.BeginObject();
    json.Key("results");
    json.BeginArray();
    for (std::size_t i = 0; i < txn.Operations.size(); ++i) {
        json.BeginObject();
        writeKey(json, txn.Keys[i].GetKeyStrName());
        json.Key("revision");
        // A number missing from the outcome is treated like the -1 of a delete and becomes null.
        const std::int64_t revNbr = i < outcome.RevNbrs.size() ? outcome.RevNbrs[i] : -1;
        if (revNbr < 0) {
            json.Null();
        } else {
            json.Int(revNbr);
        }
        json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    return json.Release();
}

}  // namespace

void applyTxn(writerRef writer, requestRef request) {
    requireParams(writer, request, {}, std::nullopt);
    // Has to live until the reply is encoded: the batch points into its keys, and encodeResults
    // reads them again.
    const parsedTxn txn = txnOf(writer, request);
    const bTreeHandling::batchOutcome outcome =
        bTreeHandling::NewBtree().ApplyBatch(txn.Operations);
    // Must stand before the log line and the reply, which both state success.
    refuseOutcome(writer, outcome);
    platform::logging::Infof(kApplied, txn.Operations.size(), request.RemoteAddr());
    writer.Header().Set("Content-Type", "application/json");
    writer.Write(encodeResults(txn, outcome));
}

}  // namespace restApi
