/*
 * Replies with the stored content of one revision of a key, or with a single member of it. The
 * routine finds the key's node, picks the revision given by rev or the node's default, and narrows
 * the reply if search is present. The conditional variant differs only in adding the entity tag,
 * which a client can send back in If-Match on a later write. Errors are answered where they occur
 * and end the routine by an exception.
 */
#include <optional>

#include "essentials/injectJsonRespHeader.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/conditionalHeaders.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/finalHandlers.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/requestKey.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/requestQuery.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/storeReads.hpp"
#include "tessaran_utils/errorHandling/catcher.hpp"
#include "tessaran_utils/errorHandling/try.hpp"

namespace finalHandlers {
namespace {

using essentials::Control;

constexpr const char* kPosition = "FinalHandler->GetFinalHandler()";
constexpr const char* kBadRevision = "The revision number must be a number";
constexpr const char* kRevisionSyntax = "{} is not a signed 32-bit decimal integer";
constexpr const char* kWrongRevision = "Is this revision number really correct?";
constexpr const char* kWrongSearch =
    "It seems like the search term is wrong, please check it again";
constexpr const char* kReplied =
    "Successful reply sent -> (ID: {}) | (Key name: {}) | (RevNbr: {}) -> send back to (Client: "
    "{})";

std::optional<std::int64_t> wantedRevision(platform::http::ResponseWriter& writer,
                                           const platform::http::Request& request) {
    const auto text = firstValue(request, "rev");
    if (!text) {
        // No rev is not an error: the empty value lets GetModelOrDefault choose the revision.
        return std::nullopt;
    }
    // The number must fit in 32 bits, so rev=2147483648 is refused just like rev=abc, both with
    // status 500. A well-formed number the node cannot serve gets 400 from the caller instead.
    const auto number = platform::text::ParseInt32(*text);
    if (!number) {
        errorHandling::IfErrBuildJSONAndOrPanic(
            writer, fmt::format(kRevisionSyntax, platform::text::Quote(*text)), 500, kBadRevision,
            Control::PanicAfterReply);
    }
    return *number;
}

// Replies with the revision's content or one member of it; `withTag` adds its entity tag.
void readRevision(platform::http::ResponseWriter& writer, const platform::http::Request& request,
                  bool withTag) {
    errorHandling::Try(kPosition, writer, [&] {
        essentials::InjectJSONTypeToHeader(writer);
        const auto key = requestKey(writer, request, 400);
        // The lookup comes before rev is validated, so a problem with the key is reported ahead of
        // a malformed revision number.
        const auto& node = nodeForRead(writer, key, quietRevision(request));
        const auto revisionNumber = wantedRevision(writer, request);
        const auto [revision, error] = node.GetModelOrDefault(revisionNumber);
        errorHandling::IfErrBuildJSONAndOrPanic(writer, error, 400, kWrongRevision,
                                                Control::PanicAfterReply);
        // A view, not a copy, so the text it points at has to stay alive until the final Write.
        // That also holds for a found member, whose own variable ends with the block below.
        std::string_view reply = revision.Data();
        if (const auto search = firstValue(request, "search")) {
            const auto [member, searchError] = revision.Search(*search);
            errorHandling::IfErrBuildJSONAndOrPanic(writer, searchError, 400, kWrongSearch,
                                                    Control::PanicAfterReply);
            reply = member;
        }
        platform::logging::Infof(kReplied, key.GetNodeID(), key.GetKeyStrName(), revision.RevNbr(),
                                 request.RemoteAddr());
        if (withTag) {
            // The tag belongs to the revision that was read, not to the newest one. With rev=2 on
            // a key at revision 3 it starts with "2-, so using it in If-Match makes a write fail
            // with 412. A search reply carries the tag of the whole revision, and the header must
            // be set before the body is written.
            writer.Header().Set("ETag", entityTag(revision.Stamp()));
        }
        writer.Write(reply);
    });
}

}  // namespace

void GetFinalHandler(platform::http::ResponseWriter& writer,
                     const platform::http::Request& request) {
    readRevision(writer, request, false);
}

void ConditionalGetFinalHandler(platform::http::ResponseWriter& writer,
                                const platform::http::Request& request) {
    readRevision(writer, request, true);
}

}  // namespace finalHandlers
