#include "essentials/injectJsonRespHeader.hpp"
#include "platform/json/canonical.hpp"
#include "platform/logging/logging.hpp"
#include "tessaran_utils/HttpHandlers/essentials/successJsonRespone.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/finalHandlers.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/requestKey.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/errorHandling/catcher.hpp"
#include "tessaran_utils/errorHandling/try.hpp"

namespace finalHandlers {
namespace {

constexpr const char* kPosition = "FinalHandler->AddFinalHandler()";
constexpr const char* kBadDocument = "Please check the syntax of your JSON document, there is an error";
constexpr const char* kNotObject = "the JSON value is {}, not an object";
constexpr const char* kStoreFailed = "When trying to write the data on the store a mistake has occurred";
constexpr const char* kInserted =
    "Inserted data into node -> (ID: {}) | (Key name: {}) | (RevNbr: {}) -> for (Client: {})";
constexpr const char* kSuccess = "Operation successfully finished";

// The body as canonical content: one JSON object, or null; whatever follows it is ignored.
std::string decodeContent(platform::http::ResponseWriter& writer, std::string_view body) {
    using platform::json::Kind;
    auto content = platform::json::Canonicalise(body);
    if (!content.error && content.kind != Kind::kObject && content.kind != Kind::kNull) {
        content.error = fmt::format(kNotObject, platform::json::KindName(content.kind));
    }
    errorHandling::IfErrBuildJSONAndOrPanic(writer, content.error, 500, kBadDocument,
                                            essentials::Control::PanicAfterReply);
    return std::move(content.bytes);
}

}  // namespace

void AddFinalHandler(platform::http::ResponseWriter& writer,
                     const platform::http::Request& request) {
    errorHandling::Try(kPosition, writer, [&] {
        essentials::InjectJSONTypeToHeader(writer);
        const auto key = requestKey(writer, request, 400);
        const auto meta = bTreeHandling::NewMetaData(request.RemoteAddr());
        const std::string content = decodeContent(writer, request.Body());
        const auto [revision, error] =
            bTreeHandling::NewBtree().Insert(key, bTreeHandling::NewDataModel(meta, content));
        errorHandling::IfErrBuildJSONAndOrPanic(writer, error, 500, kStoreFailed,
                                                essentials::Control::PanicAfterReply);
        platform::logging::Infof(kInserted, key.GetNodeID(), key.GetKeyStrName(), revision,
                                 request.RemoteAddr());
        httpEssentials::SendSuccessJSONAdd(writer, 201, revision, kSuccess);
    });
}

}  // namespace finalHandlers
