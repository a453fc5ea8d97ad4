/*
 * Writes positions and changes as the text readers get, and reads positions back. All positions go
 * through appendPosition, and ParsePosition accepts only what it writes, so each position has one
 * spelling. The Append functions add to the caller's string, which lets many entries share one
 * buffer.
 */
#include "tessaran_utils/changeFeed/feedText.hpp"

#include <fmt/format.h>

#include <charconv>

#include "platform/json/writer.hpp"

namespace changeFeed {
namespace {

constexpr std::size_t kEpochDigits = 16;

void appendPosition(std::string& out, position at) {
    fmt::format_to(std::back_inserter(out), "{:016x}-{}", at.epoch, at.n);
}

bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

std::string FormatPosition(position at) {
    std::string out;
    appendPosition(out, at);
    return out;
}

std::optional<position> ParsePosition(std::string_view text) {
    // At least 18 characters: the epoch, the dash and one digit. This also keeps text[16] in
    // range.
    if (text.size() < kEpochDigits + 2 || text[kEpochDigits] != '-') {
        return std::nullopt;
    }
    // from_chars would also take uppercase digits, or stop early at a wrong character.
    for (std::size_t i = 0; i < kEpochDigits; ++i) {
        if (!isLowerHex(text[i])) {
            return std::nullopt;
        }
    }
    position at;
    std::from_chars(text.data(), text.data() + kEpochDigits, at.epoch, 16);
    const std::string_view number = text.substr(kEpochDigits + 1);
    // "0" is valid, the position before the first change, but "07" is not.
    if (number.size() > 1 && number.front() == '0') {
        return std::nullopt;
    }
    const auto [end, failure] = std::from_chars(number.data(), number.data() + number.size(), at.n);
    // Refuses an overflowing number and trailing characters, as in "12x".
    if (failure != std::errc() || end != number.data() + number.size()) {
        return std::nullopt;
    }
    return at;
}

void AppendEntryJson(std::string& out, std::uint64_t epoch, const entry& change,
                     bool withDocument) {
    out += "{\"position\":\"";
    appendPosition(out, {epoch, change.n});
    out += change.clear ? "\",\"kind\":\"clear\",\"key\":" : "\",\"kind\":\"append\",\"key\":";
    platform::json::AppendString(out, change.keyName);
    if (!change.clear) {
        out += ",\"revision\":";
        fmt::format_to(std::back_inserter(out), "{}", change.revNbr);
        if (withDocument && change.revision) {
            out += ",\"document\":";
            // Inserted unescaped, so it must be JSON already, and without raw line breaks, which
            // would split the event's data line.
            out += change.revision->Data();
        }
    }
    out += '}';
}

void AppendEntryEvent(std::string& out, std::uint64_t epoch, const entry& change,
                      bool withDocument) {
    out += "id: ";
    appendPosition(out, {epoch, change.n});
    out += change.clear ? "\nevent: clear\ndata: " : "\nevent: append\ndata: ";
    AppendEntryJson(out, epoch, change, withDocument);
    out += "\n\n";
}

std::string OverflowEvent(position lastSent) {
    std::string out = "id: ";
    appendPosition(out, lastSent);
    out += "\nevent: overflow\ndata: {\"last_position\":\"";
    appendPosition(out, lastSent);
    out += "\"}\n\n";
    return out;
}

}  // namespace changeFeed
