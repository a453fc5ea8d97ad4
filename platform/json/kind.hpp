#pragma once
// The six kinds of JSON value.
#include <cstdint>
#include <string_view>

namespace platform::json {

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// The kind with its article, for messages: "null", "a boolean", "an object", ...
std::string_view KindName(Kind kind);

}  // namespace platform::json
