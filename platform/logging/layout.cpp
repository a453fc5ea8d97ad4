#include "platform/logging/layout.hpp"

#include <unistd.h>

#include <ctime>

#include "platform/text/text.hpp"

namespace platform::logging {
namespace {

constexpr std::size_t kTerminalMessageWidth = 44;

struct ProcessStart {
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
        case Level::Info:
            return "info";
        case Level::Warning:
            return "warning";
        case Level::Fatal:
            return "fatal";
    }
    return "info";
}

struct TerminalStyle {
    int colour;
    std::string_view name;
};

TerminalStyle terminalStyle(Level level) {
    switch (level) {
        case Level::Info:
            return {34, "INFO"};
        case Level::Warning:
            return {33, "WARN"};
        case Level::Fatal:
            return {31, "FATA"};
    }
    return {34, "INFO"};
}

bool isBare(std::string_view value) {
    for (const char c : value) {
        const bool letterOrDigit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// Printable ASCII apart from '"' and '\' quotes to itself, which spares the common message a
// temporary string.
bool quotesVerbatim(std::string_view value) {
    for (const char c : value) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

void appendValue(fmt::memory_buffer& out, std::string_view value) {
    if (isBare(value)) {
        out.append(value);
        return;
    }
    if (quotesVerbatim(value)) {
        out.push_back('"');
        out.append(value);
        out.push_back('"');
        return;
    }
    out.append(text::Quote(value));
}

char* putDigits(char* at, long value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + count;
}

// Written digit by digit: this runs for every entry, and a format string would be parsed each
// time.
void appendLocalTime(fmt::memory_buffer& out, std::chrono::system_clock::time_point created) {
    const std::time_t seconds =
        std::chrono::floor<std::chrono::seconds>(created).time_since_epoch().count();
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[sizeof "2006-01-02T15:04:05+07:00"];
    char* at = putDigits(text, local.tm_year + 1900L, 4);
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
        const long offset = local.tm_gmtoff < 0 ? -local.tm_gmtoff : local.tm_gmtoff;
        *at++ = local.tm_gmtoff < 0 ? '-' : '+';
        at = putDigits(at, offset / 3600, 2);
        *at++ = ':';
        at = putDigits(at, offset % 3600 / 60, 2);
    }
    out.append(text, at);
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
    out.append(std::string_view("time=\""));
    appendLocalTime(out, created);
    out.append(std::string_view("\" level="));
    out.append(plainName(level));
    out.push_back(' ');
    if (!message.empty()) {
        out.append(std::string_view("msg="));
        appendValue(out, message);
        out.push_back(' ');
    }
    out.push_back('\n');
}

void AppendTerminal(fmt::memory_buffer& out, Level level, std::int64_t secondsSinceStart,
                    std::string_view message) {
    const TerminalStyle style = terminalStyle(level);
    fmt::format_to(fmt::appender(out), "\x1b[{}m{}\x1b[0m[{:04}] ", style.colour, style.name,
                   secondsSinceStart);
    out.append(message);
    for (std::size_t width = codePoints(message); width < kTerminalMessageWidth; ++width) {
        out.push_back(' ');
    }
    out.append(std::string_view(" \n"));
}

bool UsesTerminalLayout() {
    return processStart().terminal;
}

void AppendEntry(fmt::memory_buffer& out, Level level, std::string_view message) {
    if (!UsesTerminalLayout()) {
        AppendPlain(out, level, std::chrono::system_clock::now(), message);
        return;
    }
    const auto elapsed = std::chrono::steady_clock::now() - processStart().time;
    AppendTerminal(out, level, std::chrono::floor<std::chrono::seconds>(elapsed).count(), message);
}

}  // namespace platform::logging
