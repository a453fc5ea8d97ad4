#pragma once
// Text conversions shared by the units: strict integer parsing, character set conversion and
// quoting of texts for messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// A decimal integer with an optional leading "+" or "-", digits only (leading zeros allowed),
// within the signed 32-bit range; nothing else is accepted.
std::optional<std::int32_t> ParseInt32(std::string_view text);
// The same rules within the signed 64-bit range.
std::optional<std::int64_t> ParseInt64(std::string_view text);

// Reads every byte as the ISO 8859-1 character of the same code and returns its UTF-8 form.
std::string Latin1ToUtf8(std::string_view bytes);

// Double-quoted form of a text: backslash before '"' and '\', control characters as \n, \t, \r
// and the like or in hexadecimal, printable non-ASCII characters unchanged, each byte that is
// not valid UTF-8 as \x escape.
std::string Quote(std::string_view text);

// Decodes one UTF-8 sequence at the start of text; returns the code point and its length, or
// nullopt when the first byte does not start a valid sequence (overlong forms and surrogates
// included).
struct CodePoint {
    char32_t value;
    std::size_t length;
};
std::optional<CodePoint> DecodeUtf8(std::string_view text);

}  // namespace platform::text
