#pragma once
// Canonical encoding: the compact form in which every stored JSON value is kept and sent, with
// the members of every object in ascending byte order of their names (the last one read of a
// name wins), numbers in their shortest form and texts escaped HTML-safe. Produced straight from
// the input without building a tree of values; one member of a canonical object can be looked
// up in its text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/document.hpp"
#include "platform/json/kind.hpp"
#include "platform/process/error.hpp"

namespace platform::json {

struct CanonicalResult {
    std::string bytes;  // the canonical encoding; its capacity is its size
    Kind kind = Kind::kNull;
    std::size_t consumed = 0;  // bytes of input read (Document::Consumed)
    Error error;
};

// Reads one value from the start of input by the rules of Document::Read and encodes it.
CanonicalResult Canonicalise(std::string_view input);

void AppendCanonical(std::string& out, Node node);
std::string Canonical(Node node);

// The encoded value of the top-level member named exactly `name` in a canonical object text;
// nullopt when the text is not an object or has no such member.
std::optional<std::string_view> FindMember(std::string_view canonicalObject, std::string_view name);

}  // namespace platform::json
