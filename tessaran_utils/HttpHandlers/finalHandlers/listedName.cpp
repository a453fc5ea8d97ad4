/*
 * Writes a key name into an open JSON object, as it is or percent-encoded with a marker member,
 * depending on whether the whole name decodes as UTF-8.
 */
#include "tessaran_utils/HttpHandlers/finalHandlers/listedName.hpp"

#include "platform/text/text.hpp"
#include "platform/text/url.hpp"

namespace finalHandlers {
namespace {

constexpr std::string_view kPercentEncoding = "percent";

bool isValidUtf8(std::string_view text) {
    while (!text.empty()) {
        const auto point = platform::text::DecodeUtf8(text);
        if (!point) {
            return false;
        }
        // Steps over the whole decoded character; an empty name never gets here and counts as
        // valid.
        text.remove_prefix(point->length);
    }
    return true;
}

}  // namespace

void writeKeyName(platform::json::Writer& json, std::string_view name) {
    json.Key("key_name");
    if (isValidUtf8(name)) {
        json.String(name);
        return;
    }
    json.String(platform::text::EscapeComponent(name));
    json.Key("key_name_encoding");
    json.String(kPercentEncoding);
}

}  // namespace finalHandlers
