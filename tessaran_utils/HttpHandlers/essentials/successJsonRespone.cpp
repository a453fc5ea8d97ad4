/*
 * Builds the JSON success replies in three steps shared by both routes: beginEnvelope opens the
 * object and writes the common members, the caller adds one member of its own, and send closes the
 * object and writes it out. The calls must keep this order, since the object stays open between
 * the first and the last.
 */
#include "tessaran_utils/HttpHandlers/essentials/successJsonRespone.hpp"

#include "platform/json/writer.hpp"

namespace httpEssentials {
namespace {

constexpr std::string_view kDefaultDescription = "Operation successfully finished";

std::string_view orDefault(std::string_view description) {
    return description.empty() ? kDefaultDescription : description;
}

void beginEnvelope(platform::json::Writer& json, int statusCode, std::string_view description) {
    json.BeginObject();
    json.Key("status_code");
    json.Int(statusCode);
    json.Key("description");
    json.String(orDefault(description));
}

void send(platform::http::ResponseWriter& writer, int statusCode, platform::json::Writer& json) {
    json.EndObject();
    // The status line precedes the body in an HTTP reply, so WriteHeader comes before Write; the
    // same number is already inside the envelope.
    writer.WriteHeader(statusCode);
    writer.Write(json.Text());
}

}  // namespace

void SendSuccessJSONAdd(platform::http::ResponseWriter& writer, int statusCode,
                        std::int64_t newRevisionNumber, std::string_view description) {
    platform::json::Writer json;
    beginEnvelope(json, statusCode, description);
    json.Key("new_revision_number");
    json.Int(newRevisionNumber);
    send(writer, statusCode, json);
}

void SendSuccessJSONDel(platform::http::ResponseWriter& writer, int statusCode,
                        std::string_view keyName, std::string_view description) {
    platform::json::Writer json;
    beginEnvelope(json, statusCode, description);
    json.Key("key_name");
    json.String(keyName);
    send(writer, statusCode, json);
}

}  // namespace httpEssentials
