/*
 * Decodes a JSON object into caller-owned variables through a list of fields. ReadRecord matches
 * each member to a field, checks the kind and then calls the field's reader. The Bind functions
 * build those readers as lambdas that store through a reference to the target, so the kind check
 * must come first: a reader takes its value's kind for granted.
 */
#include "platform/json/record.hpp"

#include <fmt/format.h>

#include "platform/json/canonical.hpp"

namespace platform::json {

namespace {

constexpr std::string_view kNotRecord = "a record must be an object, not {}";
constexpr std::string_view kWrongKind = "member \"{}\" must be {}, not {}";
constexpr std::string_view kNotInteger = "member \"{}\" must be an integer";
constexpr std::string_view kIntegerRange = "member \"{}\" is outside the 64-bit integer range";
constexpr std::string_view kNotTime = "member \"{}\" must be an RFC 3339 time";

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalIgnoringAsciiCase(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) {
        return false;
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (lowerAscii(left[i]) != lowerAscii(right[i])) {
            return false;
        }
    }
    return true;
}

// Two passes, so that an exact name wins whatever the order of the fields. With fields "id" and
// "ID", the member "ID" takes the second, although the first also matches when case is ignored.
// Among equal candidates the first in the list wins.
const Field* match(std::span<const Field> fields, std::string_view name) {
    for (const Field& field : fields) {
        if (field.name == name) {
            return &field;
        }
    }
    for (const Field& field : fields) {
        if (equalIgnoringAsciiCase(field.name, name)) {
            return &field;
        }
    }
    return nullptr;
}

}  // namespace

[[nodiscard]] Error ReadRecord(Node value, std::span<const Field> fields) {
    if (value.Type() == Kind::kNull) {
        return std::nullopt;
    }
    if (value.Type() != Kind::kObject) {
        return fmt::format(kNotRecord, KindName(value.Type()));
    }
    for (const NodeMember member : value.Members()) {
        const Field* field = match(fields, member.name);
        // Null is skipped before the kind check; otherwise a null member would be reported as the
        // wrong kind.
        if (field == nullptr || member.value.Type() == Kind::kNull) {
            continue;
        }
        if (member.value.Type() != field->kind) {
            return fmt::format(kWrongKind, field->name, KindName(field->kind),
                               KindName(member.value.Type()));
        }
        // The first error ends the read. Targets stored by earlier members keep their new values,
        // so a failed read can leave a record partly filled.
        if (Error error = field->read(member.value)) {
            return error;
        }
    }
    return std::nullopt;
}

[[nodiscard]] Error ReadRecord(Node value, std::initializer_list<Field> fields) {
    return ReadRecord(value, std::span<const Field>(fields.begin(), fields.size()));
}

Field Bind(std::string_view name, std::string& target) {
    // The lambda holds a reference, so the target must stay alive and in place for as long as the
    // field is used.
    return {name, Kind::kString, [&target](Node value) -> Error {
                target = value.String();
                return std::nullopt;
            }};
}

Field Bind(std::string_view name, bool& target) {
    return {name, Kind::kBool, [&target](Node value) -> Error {
                target = value.Bool();
                return std::nullopt;
            }};
}

Field Bind(std::string_view name, std::int64_t& target) {
    // The name is captured as a view for the messages; its characters must outlive the field, as
    // the target must.
    return {name, Kind::kNumber, [name, &target](Node value) -> Error {
                if (!value.IsIntegral()) {
                    return fmt::format(kNotInteger, name);
                }
                // The literal is known to be integral here, so an empty result means it does not
                // fit in 64 bits.
                const auto integer = value.Integer();
                if (!integer) {
                    return fmt::format(kIntegerRange, name);
                }
                target = *integer;
                return std::nullopt;
            }};
}

Field Bind(std::string_view name, text::Time& target) {
    return {name, Kind::kString, [name, &target](Node value) -> Error {
                const auto time = text::ParseRfc3339(value.String());
                if (!time) {
                    return fmt::format(kNotTime, name);
                }
                target = *time;
                return std::nullopt;
            }};
}

Field BindObject(std::string_view name, std::string& canonical) {
    return {name, Kind::kObject, [&canonical](Node value) -> Error {
                canonical = Canonical(value);
                return std::nullopt;
            }};
}

}  // namespace platform::json
