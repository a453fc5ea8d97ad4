/*
 * Decodes and encodes percent escapes byte by byte, with no regard to character sets. One decoding
 * loop serves strict paths, lenient paths and form queries through its mode; one encoding loop
 * takes a predicate that names the bytes to keep. ParseQuery cuts the raw text before it decodes
 * the pieces, so escaped separators stay data. No state is kept between calls.
 */
#include "platform/text/url.hpp"

namespace platform::text {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The byte of the escape that starts at text[at], or -1 when there is none.
int escapedByte(std::string_view text, std::size_t at) {
    // Both digits must lie inside the text: in "a%4" the sign is at 1, and 1 + 2 reaches the size
    // 3, so there is no escape.
    if (at + 2 >= text.size()) {
        return -1;
    }
    const int high = hexValue(text[at + 1]);
    const int low = hexValue(text[at + 2]);
    if (high < 0 || low < 0) {
        return -1;
    }
    return high * 16 + low;
}

enum class Mode { Strict, Lenient, Form };

// Only Strict and Form can return nullopt; Lenient copies a stray "%" and goes on with the byte
// after it.
std::optional<std::string> unescape(std::string_view text, Mode mode) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && mode == Mode::Form) {
            out.push_back(' ');
            continue;
        }
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        const int byte = escapedByte(text, i);
        if (byte < 0 && mode != Mode::Lenient) {
            return std::nullopt;
        }
        if (byte < 0) {
            out.push_back(c);
            continue;
        }
        out.push_back(static_cast<char>(byte));
        // Skips the two digits; the loop's own step passes the sign. A decoded byte is not scanned
        // again, so "%2541" gives "%41", not "A".
        i += 2;
    }
    return out;
}

bool keptInPath(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

bool keptInComponent(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("-_.~").find(c) != std::string_view::npos;
}

std::string escapeExcept(std::string_view text, bool (*kept)(char)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (kept(c)) {
            out.push_back(c);
            continue;
        }
        // Where char is signed, a byte from 0x80 up would be negative and index outside kHex. 0xC3
        // becomes 12 and 3, hence "%C3".
        const auto byte = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0F]);
    }
    return out;
}

void addPair(QueryValues& values, std::string_view pair) {
    // Splitting comes before decoding: "a%3Db=1" has the name "a=b", and "a=b=c" the value "b=c".
    const std::size_t equals = pair.find('=');
    const std::string_view rawName = pair.substr(0, equals);
    const std::string_view rawValue =
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    auto name = QueryUnescape(rawName);
    auto value = QueryUnescape(rawValue);
    if (!name || !value) {
        return;
    }
    values[std::move(*name)].push_back(std::move(*value));
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view text) {
    return unescape(text, Mode::Strict);
}

std::string_view FirstInvalidEscape(std::string_view text) {
    for (std::size_t at = text.find('%'); at != std::string_view::npos;
         at = text.find('%', at + 1)) {
        if (escapedByte(text, at) < 0) {
            return text.substr(at, 3);
        }
    }
    return {};
}

std::string PathUnescapeLenient(std::string_view text) {
    // Dereferencing needs no check, because Lenient mode has no path to nullopt.
    return *unescape(text, Mode::Lenient);
}

std::optional<std::string> QueryUnescape(std::string_view text) {
    return unescape(text, Mode::Form);
}

QueryValues ParseQuery(std::string_view rawQuery) {
    QueryValues values;
    while (!rawQuery.empty()) {
        const std::size_t end = rawQuery.find_first_of("&;");
        const std::string_view pair = rawQuery.substr(0, end);
        // Consumes the separator too; the last pair has none, and npos + 1 would wrap to 0 and
        // loop forever.
        rawQuery.remove_prefix(end == std::string_view::npos ? rawQuery.size() : end + 1);
        if (!pair.empty()) {
            addPair(values, pair);
        }
    }
    return values;
}

std::string EscapePath(std::string_view path) {
    return escapeExcept(path, keptInPath);
}

std::string EscapeComponent(std::string_view text) {
    return escapeExcept(text, keptInComponent);
}

}  // namespace platform::text
