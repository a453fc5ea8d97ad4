/*
 * Turns a reported error into one JSON reply, then returns or throws as the caller's control value
 * asks.
 */
#include "tessaran_utils/errorHandling/catcher.hpp"

#include "platform/json/writer.hpp"

namespace errorHandling {
namespace {

constexpr std::string_view kDefaultDescription = "No further description";

std::string errorEnvelope(int statusCode, std::string_view description,
                          std::string_view errorText) {
    platform::json::Writer json;
    json.BeginObject();
    json.Key("status_code");
    json.Int(statusCode);
    json.Key("description");
    // An empty description, as recover in try.cpp passes, becomes the default text, so the field
    // is never blank.
    json.String(description.empty() ? kDefaultDescription : description);
    json.Key("original_error_message");
    json.String(errorText);
    json.EndObject();
    return json.Release();
}

}  // namespace

Result IfErrBuildJSONAndOrPanic(platform::http::ResponseWriter& writer, const platform::Error& err,
                                int statusCode, std::string_view description,
                                essentials::Control control) {
    if (!err) {
        return false;
    }
    writer.WriteHeader(statusCode);
    writer.Write(errorEnvelope(statusCode, description, *err));
    if (control == essentials::Control::PanicAfterReply) {
        // Thrown only after the reply is written, so recover finds a status set and logs the text
        // without replying again.
        throw ErrorReplied(*err);
    }
    return true;
}

}  // namespace errorHandling
