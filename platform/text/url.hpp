#pragma once
// Percent-encoding of URLs: decoding of paths, path segments and form-encoded queries, and the
// escaping that makes a decoded path safe to send back in a header.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// "%" followed by two hexadecimal digits becomes that byte, "+" stays "+"; nullopt when a "%"
// is not followed by two hexadecimal digits.
std::optional<std::string> PathUnescape(std::string_view text);

// The first "%" that does not start a valid escape, with the at most two bytes after it; empty
// when every escape is valid. The text a caller shows for a PathUnescape failure.
std::string_view FirstInvalidEscape(std::string_view text);

// As PathUnescape, but a "%" that does not start a valid escape is kept as it stands, so that
// every path can be decoded.
std::string PathUnescapeLenient(std::string_view text);

// As PathUnescape, and "+" stands for a blank (form encoding of query names and values).
std::optional<std::string> QueryUnescape(std::string_view text);

// Names of a form-encoded query, each with its values in the order they appeared.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Pairs are separated by "&" or ";", name and value by the first "="; a pair without "=" has
// an empty value, an empty pair is skipped, and a pair whose name or value cannot be decoded is
// dropped.
QueryValues ParseQuery(std::string_view rawQuery);

// Escapes every byte of a path except letters, digits, "-", "_", ".", "~" and "$&+,/:;=@".
std::string EscapePath(std::string_view path);

// Escapes every byte except letters, digits, "-", "_", ".", "~": the form in which any text
// stands, as it is, for one path segment or one form-encoded query value.
std::string EscapeComponent(std::string_view text);

}  // namespace platform::text
