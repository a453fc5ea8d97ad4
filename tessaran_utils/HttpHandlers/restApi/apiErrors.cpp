/*
 * Writes an error as a JSON object with code, message and key; refuse then also throws replied, so
 * the code after it does not run.
 */
#include "tessaran_utils/HttpHandlers/restApi/apiErrors.hpp"

#include "platform/json/writer.hpp"

namespace restApi {

void writeError(platform::http::ResponseWriter& writer, int status, std::string_view code,
                std::string_view message, std::optional<std::string_view> key) {
    platform::json::Writer json;
    json.BeginObject();
    json.Key("code");
    json.String(code);
    json.Key("message");
    json.String(message);
    json.Key("key");
    // The member is written in either case, as null without a key, so clients find the same three
    // members each time.
    if (key) {
        json.String(*key);
    } else {
        json.Null();
    }
    json.EndObject();
    // Header fields and status must be set before the body is written.
    writer.Header().Set("Content-Type", "application/json");
    writer.WriteHeader(status);
    writer.Write(json.Release());
}

void refuse(platform::http::ResponseWriter& writer, int status, std::string_view code,
            std::string_view message, std::optional<std::string_view> key) {
    writeError(writer, status, code, message, key);
    throw replied();
}

}  // namespace restApi
