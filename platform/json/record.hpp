#pragma once
// Decoding fixed records from JSON objects. A record is described by its fields: each names its
// member, the kind of JSON value it takes and how that value is stored. Member names match a
// field exactly or, failing that, without regard to ASCII letter case; members that match no
// field are skipped; null and missing members leave their fields as they are; a value of another
// kind is an error. A name read several times is stored each time, so the last one wins.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/document.hpp"
#include "platform/json/kind.hpp"
#include "platform/process/error.hpp"
#include "platform/text/rfc3339.hpp"

namespace platform::json {

// Stores a member's value, which is of the field's kind.
using MemberReader = std::function<Error(Node value)>;

struct Field {
    std::string_view name;
    Kind kind;
    MemberReader read;
};

// Reads an object into the fields; null reads nothing; a value of any other kind is an error.
[[nodiscard]] Error ReadRecord(Node value, std::span<const Field> fields);
[[nodiscard]] Error ReadRecord(Node value, std::initializer_list<Field> fields);

Field Bind(std::string_view name, std::string& target);
Field Bind(std::string_view name, bool& target);
// An integral literal within the signed 64-bit range: 7, not 7.0, 7e0 or "7".
Field Bind(std::string_view name, std::int64_t& target);
// A string in RFC 3339 form, with or without fraction, keeping its zone offset.
Field Bind(std::string_view name, text::Time& target);
// An object, kept as its canonical encoding.
Field BindObject(std::string_view name, std::string& canonical);

}  // namespace platform::json
