#pragma once
// Points in time with the zone offset they were taken in, and their RFC 3339 text form
// (2006-01-02T15:04:05.123+01:00).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

struct Time {
    std::int64_t unixSeconds = 0;    // whole seconds since 1970-01-01T00:00:00Z
    std::int32_t nanoseconds = 0;    // 0 to 999999999
    std::int32_t offsetMinutes = 0;  // zone offset east of UTC; the text shows local time in it

    friend bool operator==(const Time&, const Time&) = default;
};

// Reads date, "T", time, an optional point with one to nine digits of the second's fraction,
// then "Z" or an offset "+hh:mm" / "-hh:mm" ("t" and "z" also in lower case). Years 0000 to
// 9999; every field must lie in its range (no leap second); nothing may precede or follow.
std::optional<Time> ParseRfc3339(std::string_view text);

// Writes the local time in the time's offset: the fraction with its trailing zeros removed
// (none when zero), then "Z" for a zero offset, else the offset as "+hh:mm" or "-hh:mm".
void AppendRfc3339(std::string& out, const Time& time);
std::string FormatRfc3339(const Time& time);

// The current time with the local zone's offset.
Time NowLocal();

}  // namespace platform::text
