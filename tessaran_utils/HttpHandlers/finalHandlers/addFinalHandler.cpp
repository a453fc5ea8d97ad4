/*
 * Stores a request body as the next revision of a key. Both public handlers run one shared
 * routine, which takes the key, the optional condition and the body in that order, hands them to
 * the tree and answers 201 with the new revision number. A step that fails sends its own error
 * reply and leaves the routine by an exception, so the tree is not written until the whole request
 * has been accepted.
 */
#include "essentials/injectJsonRespHeader.hpp"
#include "platform/json/canonical.hpp"
#include "platform/logging/logging.hpp"
#include "tessaran_utils/HttpHandlers/essentials/successJsonRespone.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/conditionalHeaders.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/finalHandlers.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/requestKey.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/storeReads.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/errorHandling/catcher.hpp"
#include "tessaran_utils/errorHandling/try.hpp"

namespace finalHandlers {
namespace {

constexpr const char* kPosition = "FinalHandler->AddFinalHandler()";
constexpr const char* kBadDocument =
    "Please check the syntax of your JSON document, there is an error";
constexpr const char* kNotObject = "the JSON value is {}, not an object";
constexpr const char* kStoreFailed =
    "When trying to write the data on the store a mistake has occurred";
constexpr const char* kInserted =
    "Inserted data into node -> (ID: {}) | (Key name: {}) | (RevNbr: {}) -> for (Client: {})";
constexpr const char* kSuccess = "Operation successfully finished";

// The body as canonical content: one JSON object, or null; whatever follows it is ignored.
std::string decodeContent(platform::http::ResponseWriter& writer, std::string_view body) {
    using platform::json::Kind;
    auto content = platform::json::Canonicalise(body);
    // The kind is judged only when parsing succeeded, so a syntax error keeps its own text. A body
    // of [1] parses but is neither an object nor null, so it gets an error here and takes the same
    // 500 reply as broken syntax.
    if (!content.error && content.kind != Kind::kObject && content.kind != Kind::kNull) {
        content.error = fmt::format(kNotObject, platform::json::KindName(content.kind));
    }
    errorHandling::IfErrBuildJSONAndOrPanic(writer, content.error, 500, kBadDocument,
                                            essentials::Control::PanicAfterReply);
    return std::move(content.bytes);
}

// Stores the body as the key's next revision; `conditional` heeds If-Match and If-None-Match.
void addRevision(platform::http::ResponseWriter& writer, const platform::http::Request& request,
                 bool conditional) {
    errorHandling::Try(kPosition, writer, [&] {
        // Set before anything can fail, so the header is already in place when a later step sends
        // an error reply.
        essentials::InjectJSONTypeToHeader(writer);
        const auto key = requestKey(writer, request, 400);
        const auto condition = conditional ? requestCondition(writer, request) : std::nullopt;
        const auto meta = bTreeHandling::NewMetaData(request.RemoteAddr());
        const std::string content = decodeContent(writer, request.Body());
        const auto revision = bTreeHandling::NewDataModel(meta, content);
        auto& tree = bTreeHandling::NewBtree();
        // A conditional request that carries neither header yields no condition and is appended
        // like a plain one. Otherwise the tree receives the condition unevaluated and applies it
        // to the key's newest revision.
        const bTreeHandling::conditionalOutcome outcome =
            condition ? tree.InsertIf(key, revision, *condition) : tree.Append(key, revision);
        // outcome.Error holds the text for all three kinds of failure, so the special cases are
        // tested first. With the general check ahead of them, a refused condition would be
        // answered 500 instead of 412.
        replyIfStoreUnavailable(writer, outcome.Unavailable, outcome.Error);
        if (outcome.Refused) {
            replyConditionRefused(writer, outcome.Error);
        }
        errorHandling::IfErrBuildJSONAndOrPanic(writer, outcome.Error, 500, kStoreFailed,
                                                essentials::Control::PanicAfterReply);
        platform::logging::Infof(kInserted, key.GetNodeID(), key.GetKeyStrName(), outcome.RevNbr,
                                 request.RemoteAddr());
        httpEssentials::SendSuccessJSONAdd(writer, 201, outcome.RevNbr, kSuccess);
    });
}

}  // namespace

void AddFinalHandler(platform::http::ResponseWriter& writer,
                     const platform::http::Request& request) {
    addRevision(writer, request, false);
}

void ConditionalAddFinalHandler(platform::http::ResponseWriter& writer,
                                const platform::http::Request& request) {
    addRevision(writer, request, true);
}

}  // namespace finalHandlers
