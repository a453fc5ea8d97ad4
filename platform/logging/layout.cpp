/*
 * Formats log entries into a caller's buffer in one of two layouts: key=value lines with a local
 * time, or coloured lines with the seconds since start. AppendEntry picks the layout from whether
 * standard error was a terminal when the process start was recorded. Both layouts end an entry
 * with a blank and a line feed, and AppendReason relies on that ending to add its part to a
 * finished line. Values are classified byte by byte, so that quotes and escapes appear only where
 * needed.
 */
#include "platform/logging/layout.hpp"

#include <unistd.h>

#include <array>
#include <cstring>
#include <ctime>

#include "platform/text/text.hpp"

namespace platform::logging {
namespace {

// A minimum, not a limit: shorter messages are padded to it and longer ones are written whole.
constexpr std::size_t kTerminalMessageWidth = 44;

struct ProcessStart {
    // A steady clock, so that setting the system time does not disturb the elapsed seconds.
    std::chrono::steady_clock::time_point time;
    bool terminal;
};

const ProcessStart& processStart() {
    static const ProcessStart start{std::chrono::steady_clock::now(), ::isatty(STDERR_FILENO) == 1};
    return start;
}

// Taken during static initialisation, so the layout follows the standard error the process was
// started with; the function-local static also serves loggers running before this point.
[[maybe_unused]] const ProcessStart& kStartTakenEarly = processStart();

std::string_view plainName(Level level) {
    switch (level) {
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warning:
            return "warning";
        case Level::Error:
            return "error";
        case Level::Fatal:
            return "fatal";
    }
    // Reached only by a value outside the named levels, which is written as info; terminalStyle
    // does the same.
    return "info";
}

struct TerminalStyle {
    std::string_view escape;  // ESC [ colour m
    std::string_view name;
};

TerminalStyle terminalStyle(Level level) {
    switch (level) {
        case Level::Debug:
            return {"\x1b[37m", "DEBU"};
        case Level::Info:
            return {"\x1b[34m", "INFO"};
        case Level::Warning:
            return {"\x1b[33m", "WARN"};
        case Level::Error:
            return {"\x1b[31m", "ERRO"};
        case Level::Fatal:
            return {"\x1b[31m", "FATA"};
    }
    return {"\x1b[34m", "INFO"};
}

// How a value is written: bare, in quotes as it is, or quoted with escapes.
enum class ValueForm : std::uint8_t { Bare, Verbatim, Escaped };

// Per byte, the bit of the form it requires at least.
constexpr unsigned kBareBit = 1;
constexpr unsigned kVerbatimBit = 2;
constexpr unsigned kEscapedBit = 4;
// Each byte gets exactly one bit. Bytes from 0x7F up require escapes, so any non-ASCII text takes
// the escaped form.
constexpr std::array<std::uint8_t, 256> kFormBits = [] {
    std::array<std::uint8_t, 256> bits{};
    for (int c = 0; c < 256; ++c) {
        const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.';
        const bool verbatim = c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
        bits[static_cast<std::size_t>(c)] =
            bare ? kBareBit : (verbatim ? kVerbatimBit : kEscapedBit);
    }
    return bits;
}();

// One branch-free pass, as every message goes through it.
ValueForm formOf(std::string_view value) {
    // The bits of all bytes are combined and the strictest one decides: "a b" gives 1 | 2 = 3 and
    // is Verbatim, while a quote among letters gives 1 | 4 = 5 and is Escaped. An empty value
    // gives 0 and is Bare.
    unsigned seen = 0;
    for (const char c : value) {
        seen |= kFormBits[static_cast<unsigned char>(c)];
    }
    if ((seen & kEscapedBit) != 0) {
        return ValueForm::Escaped;
    }
    return (seen & kVerbatimBit) != 0 ? ValueForm::Verbatim : ValueForm::Bare;
}

// No bounds are checked: the caller must have made room for the whole text. The returned position
// is where the next piece goes.
char* put(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

// Fills exactly count places from the right, so 7 in two places is 07. Digits that do not fit are
// dropped, and the value must not be negative, as the remainder would then yield no digit.
char* putDigits(char* at, long value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + count;
}

// At least four digits, with leading zeros.
void appendSeconds(fmt::memory_buffer& out, std::int64_t seconds) {
    constexpr int kMinimumDigits = 4;
    const fmt::format_int digits(seconds);
    // Pads only up to the minimum: 42 becomes 0042, and 12345 stays as it is.
    for (std::size_t width = digits.size(); width < kMinimumDigits; ++width) {
        out.push_back('0');
    }
    out.append(std::string_view(digits.data(), digits.size()));
}

struct LocalTime {
    std::time_t second;
    // Sized for the longest form, 25 characters with a numeric offset, plus one for the literal's
    // terminator. With Z only 20 are used, so readers must go by length.
    std::array<char, sizeof "2006-01-02T15:04:05+07:00"> text;
    std::size_t length;

    std::string_view View() const { return {text.data(), length}; }
};

// Written digit by digit: a format string would be parsed each time.
LocalTime formatLocalTime(std::time_t second) {
    std::tm local{};
    ::localtime_r(&second, &local);
    LocalTime time{second, {}, 0};
    // tm_year counts from 1900 and tm_mon from 0, hence the additions here and for the month.
    char* at = putDigits(time.text.data(), local.tm_year + 1900L, 4);
    *at++ = '-';
    at = putDigits(at, local.tm_mon + 1, 2);
    *at++ = '-';
    at = putDigits(at, local.tm_mday, 2);
    *at++ = 'T';
    at = putDigits(at, local.tm_hour, 2);
    *at++ = ':';
    at = putDigits(at, local.tm_min, 2);
    *at++ = ':';
    at = putDigits(at, local.tm_sec, 2);
    if (local.tm_gmtoff == 0) {
        *at++ = 'Z';
    } else {
        // The sign is taken off first because putDigits needs a non-negative value. An offset of
        // -12600 seconds becomes 12600, which gives 3 hours and 1800 / 60 = 30 minutes, written as
        // -03:30.
        const long offset = local.tm_gmtoff < 0 ? -local.tm_gmtoff : local.tm_gmtoff;
        *at++ = local.tm_gmtoff < 0 ? '-' : '+';
        at = putDigits(at, offset / 3600, 2);
        *at++ = ':';
        at = putDigits(at, offset % 3600 / 60, 2);
    }
    time.length = static_cast<std::size_t>(at - time.text.data());
    return time;
}

std::time_t wholeSeconds(std::chrono::system_clock::time_point time) {
    // Rounds down rather than towards zero, so half a second before the epoch belongs to second
    // -1, not 0.
    return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

// localtime_r takes a process-wide lock; the zone offset can only change at a whole second, so
// each thread converts once per second it logs in.
std::string_view cachedLocalTime(std::chrono::system_clock::time_point now) {
    thread_local LocalTime cached{-1, {}, 0};
    const std::time_t second = wholeSeconds(now);
    // The length check covers the first call on a thread: the initial -1 is itself a possible
    // second, so comparing seconds alone could return an empty text.
    if (cached.second != second || cached.length == 0) {
        cached = formatLocalTime(second);
    }
    // The view points into this thread's cache and holds only until the thread's next call, which
    // may overwrite it.
    return cached.View();
}

// Sized up front and copied in, as this runs for every entry.
void appendPlain(fmt::memory_buffer& out, Level level, std::string_view time,
                 std::string_view message) {
    constexpr std::string_view kTime = "time=\"";
    constexpr std::string_view kLevel = "\" level=";
    constexpr std::string_view kMessage = "msg=";
    const std::string_view name = plainName(level);
    const ValueForm form = formOf(message);
    // Owns the escaped text that value refers to, so it must live until the last copy below.
    const std::string escaped = form == ValueForm::Escaped ? text::Quote(message) : std::string();
    const std::string_view value = form == ValueForm::Escaped ? escaped : message;
    // Only the verbatim form gets its quotes here; the result of text::Quote is copied unchanged.
    const std::size_t quotes = form == ValueForm::Verbatim ? 2 : 0;
    // The final 1 is the blank after the value. For "ok" this is 4 + 2 + 0 + 1 = 7, the length of
    // "msg=ok " with its blank; an empty message drops the whole part.
    const std::size_t messageSize =
        message.empty() ? 0 : kMessage.size() + value.size() + quotes + 1;
    const std::size_t start = out.size();
    // This sum must match the writes below byte for byte: too small and they run past the buffer,
    // too large and stray bytes follow the line feed. The two single bytes are the blank after the
    // level and the line feed.
    out.resize(start + kTime.size() + time.size() + kLevel.size() + name.size() + 1 + messageSize +
               1);
    char* at = put(out.data() + start, kTime);
    at = put(at, time);
    at = put(at, kLevel);
    at = put(at, name);
    *at++ = ' ';
    if (!message.empty()) {
        at = put(at, kMessage);
        if (quotes != 0) {
            *at++ = '"';
        }
        at = put(at, value);
        if (quotes != 0) {
            *at++ = '"';
        }
        *at++ = ' ';
    }
    *at = '\n';
}

// Counts code points; a byte that starts no valid sequence counts as one.
std::size_t codePoints(std::string_view message) {
    std::size_t count = 0;
    while (!message.empty()) {
        std::size_t length = 1;
        if (static_cast<unsigned char>(message.front()) >= 0x80) {
            const auto point = text::DecodeUtf8(message);
            length = point ? point->length : 1;
        }
        message.remove_prefix(length);
        ++count;
    }
    return count;
}

}  // namespace

void AppendPlain(fmt::memory_buffer& out, Level level,
                 std::chrono::system_clock::time_point created, std::string_view message) {
    // Formats afresh instead of using the thread's cache, since the given time need not be near
    // the current one. The temporary that the view refers to lives until the call returns.
    appendPlain(out, level, formatLocalTime(wholeSeconds(created)).View(), message);
}

void AppendTerminal(fmt::memory_buffer& out, Level level, std::int64_t secondsSinceStart,
                    std::string_view message) {
    const TerminalStyle style = terminalStyle(level);
    out.append(style.escape);
    out.append(style.name);
    out.append(std::string_view("\x1b[0m["));
    appendSeconds(out, secondsSinceStart);
    out.append(std::string_view("] "));
    out.append(message);
    // Padding counts code points, not bytes, so a two-byte letter such as é takes one place and
    // what follows still lines up.
    for (std::size_t width = codePoints(message); width < kTerminalMessageWidth; ++width) {
        out.push_back(' ');
    }
    out.append(std::string_view(" \n"));
}

void AppendReason(fmt::memory_buffer& out, std::string_view reason) {
    // Without a finished line at the end of the buffer there is nothing to extend, and the buffer
    // stays unchanged. The size is tested before the last byte is read.
    if (reason.empty() || out.size() == 0 || out.data()[out.size() - 1] != '\n') {
        return;
    }
    // Only the line feed is removed; the blank before it stays and separates the reason from what
    // precedes it. An entry ending in "msg=ok " then continues as "msg=ok reason=closed ".
    out.resize(out.size() - 1);
    out.append(std::string_view("reason="));
    const ValueForm form = formOf(reason);
    if (form == ValueForm::Escaped) {
        out.append(text::Quote(reason));
    } else if (form == ValueForm::Verbatim) {
        out.push_back('"');
        out.append(reason);
        out.push_back('"');
    } else {
        out.append(reason);
    }
    out.append(std::string_view(" \n"));
}

bool UsesTerminalLayout() {
    return processStart().terminal;
}

void AppendEntry(fmt::memory_buffer& out, Level level, std::string_view message,
                 std::string_view reason) {
    if (!UsesTerminalLayout()) {
        appendPlain(out, level, cachedLocalTime(std::chrono::system_clock::now()), message);
    } else {
        const auto elapsed = std::chrono::steady_clock::now() - processStart().time;
        AppendTerminal(out, level, std::chrono::floor<std::chrono::seconds>(elapsed).count(),
                       message);
    }
    // Must come after the entry, whose line feed it replaces; an empty reason leaves the line as
    // it is.
    AppendReason(out, reason);
}

}  // namespace platform::logging
