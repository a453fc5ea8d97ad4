/*
 * Parses integers strictly, converts Latin-1 to UTF-8, decodes single UTF-8 sequences and quotes
 * text for messages. The two integer parsers share one template. Quote walks its input with
 * DecodeUtf8 and decides for each code point whether to copy or escape it, while bytes that do not
 * decode are escaped one at a time.
 */
#include "platform/text/text.hpp"

#include <fmt/format.h>

#include <charconv>

namespace platform::text {

namespace {

template <typename Integer>
std::optional<Integer> parseDecimal(std::string_view text) {
    // std::from_chars accepts "-" but not "+", so the plus is removed here; without the inner test
    // "+-5" would then pass as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    Integer value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Comparing the end pointer refuses trailing characters as in "12a"; a value out of range is
    // reported through ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::int32_t> ParseInt32(std::string_view text) {
    return parseDecimal<std::int32_t>(text);
}

std::optional<std::int64_t> ParseInt64(std::string_view text) {
    return parseDecimal<std::int64_t>(text);
}

std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
            continue;
        }
        // Two bytes are enough for 0x80 to 0xFF: 0xE9 becomes 0xC3 0xA9.
        out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
        out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
    return out;
}

std::optional<CodePoint> DecodeUtf8(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return CodePoint{lead, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    // Smallest value that needs this length; anything below it is an overlong form, such as 0xC0
    // 0x80 for zero.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        // A continuation byte or a lead of 0xF8 and above cannot start a sequence.
        return std::nullopt;
    }
    if (text.size() < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits: E2 82 AC grows from 0x2 through 0x82 to 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return CodePoint{value, length};
}

namespace {

// Format and separator characters that are not printable although they are not controls.
bool isInvisible(char32_t c) {
    // Covers the C1 range, soft hyphen, zero-width characters, line and paragraph separators,
    // direction controls and the byte order mark, which would otherwise be hidden in a message or
    // change how it displays.
    return (c >= 0x80 && c < 0xA0) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF ||
           (c >= 0xFFF9 && c <= 0xFFFB);
}

void appendEscaped(std::string& out, char32_t c) {
    switch (c) {
        case '\a':
            out += "\\a";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\v':
            out += "\\v";
            return;
        default:
            break;
    }
    if (c < 0x20 || c == 0x7F) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(c));
        return;
    }
    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
}

}  // namespace

std::string Quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    while (!text.empty()) {
        const auto point = DecodeUtf8(text);
        if (!point) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}",
                           static_cast<unsigned char>(text.front()));
            // Only one byte is dropped, so a valid character right after a broken lead byte is
            // still decoded: 0xC3 followed by "(" gives \xc3(.
            text.remove_prefix(1);
            continue;
        }
        const char32_t c = point->value;
        if (c == '"' || c == '\\') {
            // Doubling the backslash keeps a literal backslash and "n" distinct from an escaped
            // newline.
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7F || isInvisible(c)) {
            appendEscaped(out, c);
        } else {
            out.append(text.substr(0, point->length));
        }
        text.remove_prefix(point->length);
    }
    out.push_back('"');
    return out;
}

}  // namespace platform::text
