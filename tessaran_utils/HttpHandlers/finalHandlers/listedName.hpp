#pragma once
// Internal to the unit: key names in the listings. A JSON string cannot hold a name that is not
// valid UTF-8 (its stray bytes would be written as U+FFFD, a name of another key or of none), so
// such a name is listed percent-encoded, every byte but letters, digits and "-_.~" as %XX, and
// marked by "key_name_encoding":"percent": that form stands as it is for the key segment of a
// route and for the value of `after`. Every other name is listed as it is.
#include <string_view>

#include "platform/json/writer.hpp"

namespace finalHandlers {

// Writes the "key_name" member (and "key_name_encoding" when the name is encoded).
void writeKeyName(platform::json::Writer& json, std::string_view name);

}  // namespace finalHandlers
