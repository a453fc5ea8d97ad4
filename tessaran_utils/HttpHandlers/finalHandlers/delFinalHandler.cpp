/*
 * Clears a key, but only after the request has named it twice and confirmed the deletion. The
 * shared routine takes the key from the request, reads the optional condition, then compares the
 * body's key_name and confirm_delete with what is required before it turns to the tree. Each
 * failed check replies and leaves by an exception, so the order of the checks decides which error
 * a client with several mistakes sees. The tree's outcome is then sorted into unavailable,
 * refused, failed or cleared.
 */
#include "essentials/injectJsonRespHeader.hpp"
#include "platform/json/document.hpp"
#include "platform/json/record.hpp"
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

using essentials::Control;

constexpr const char* kPosition = "FinalHandler->DelFinalHandler()";
constexpr const char* kBadDocument =
    "Please check the syntax of your JSON document, there is an error";
constexpr const char* kNameMismatch = "Your key name does not correspond to the name in URL";
constexpr const char* kNameMismatchError =
    "Your URL key and the key name in the JSON are not equal | (URL)-> {} != (JSON)-> {}";
constexpr const char* kNotConfirmed = "You forgot to confirm the deletion";
constexpr const char* kNotConfirmedError =
    "You forget to confirm the deletion | Recived-> ({}) || Wanted-> (true)";
constexpr const char* kDeleteFailed = "Internal storage Error. Your key has not been deleted!";
constexpr const char* kDeleted =
    "Successful delete node -> (ID: {}) | (Key name: {}) -> for (Client: {})";
constexpr const char* kAllDeleted = "All information was deleted";

struct deleteConfirm {
    std::string KeyName;
    // Starts as false so that a deletion goes ahead only when the document itself sets it to true.
    bool ConfirmDelete = false;

    bool notConfirmed() const { return !ConfirmDelete; }
    bool notEqualTo(std::string_view name) const { return KeyName != name; }
};

deleteConfirm decodeConfirmation(platform::http::ResponseWriter& writer, std::string_view body) {
    deleteConfirm confirm;
    platform::json::Document document;
    platform::Error error = document.Read(body);
    // The record is read only from a document that parsed; a syntax error and an unsuitable member
    // both end in the same 500 reply below.
    if (!error) {
        error = platform::json::ReadRecord(
            document.Root(), {platform::json::Bind("key_name", confirm.KeyName),
                              platform::json::Bind("confirm_delete", confirm.ConfirmDelete)});
    }
    errorHandling::IfErrBuildJSONAndOrPanic(writer, error, 500, kBadDocument,
                                            Control::PanicAfterReply);
    return confirm;
}

// Clears the key; `conditional` heeds If-Match and If-None-Match.
void clearKey(platform::http::ResponseWriter& writer, const platform::http::Request& request,
              bool conditional) {
    errorHandling::Try(kPosition, writer, [&] {
        using errorHandling::IfErrBuildJSONAndOrPanic;
        essentials::InjectJSONTypeToHeader(writer);
        const auto key = requestKey(writer, request, 500);
        // The headers are parsed here, so a malformed one is answered 400 before the body is
        // looked at. Whether the condition holds is settled later, when the tree applies it.
        const auto condition = conditional ? requestCondition(writer, request) : std::nullopt;
        const deleteConfirm confirm = decodeConfirmation(writer, request.Body());
        // Guards against a body sent to the wrong URL: for key "a", a body with key_name "b" is
        // answered 400 even if it confirms the deletion. The comparison is exact, so case counts.
        if (confirm.notEqualTo(key.GetKeyStrName())) {
            IfErrBuildJSONAndOrPanic(
                writer, fmt::format(kNameMismatchError, key.GetKeyStrName(), confirm.KeyName), 400,
                kNameMismatch, Control::PanicAfterReply);
        }
        // Comes after the name check, so a body with the wrong name and no confirmation is told
        // about the name. The error text reports the received value as false.
        if (confirm.notConfirmed()) {
            IfErrBuildJSONAndOrPanic(writer, fmt::format(kNotConfirmedError, confirm.ConfirmDelete),
                                     400, kNotConfirmed, Control::PanicAfterReply);
        }
        auto& tree = bTreeHandling::NewBtree();
        // The node is required only once the body is accepted, so a bad confirmation is reported
        // first even for a key the store does not have.
        requireNodeForWrite(writer, key);
        // Without a condition, either because the plain route was used or because neither header
        // was sent, the key is cleared whatever its newest revision is.
        const bTreeHandling::conditionalOutcome outcome =
            condition ? tree.DelIf(key, *condition) : tree.Clear(key);
        // The three checks share outcome.Error and must run from special to general, or an
        // unavailable store or a failed precondition would be reported as a plain 500.
        replyIfStoreUnavailable(writer, outcome.Unavailable, outcome.Error);
        if (outcome.Refused) {
            replyConditionRefused(writer, outcome.Error);
        }
        IfErrBuildJSONAndOrPanic(writer, outcome.Error, 500, kDeleteFailed,
                                 Control::PanicAfterReply);
        platform::logging::Infof(kDeleted, key.GetNodeID(), key.GetKeyStrName(),
                                 request.RemoteAddr());
        httpEssentials::SendSuccessJSONDel(writer, 200, key.GetKeyStrName(), kAllDeleted);
    });
}

}  // namespace

void DelFinalHandler(platform::http::ResponseWriter& writer,
                     const platform::http::Request& request) {
    clearKey(writer, request, false);
}

void ConditionalDelFinalHandler(platform::http::ResponseWriter& writer,
                                const platform::http::Request& request) {
    clearKey(writer, request, true);
}

}  // namespace finalHandlers
