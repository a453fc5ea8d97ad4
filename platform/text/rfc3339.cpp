/*
 * Converts between RFC 3339 text and a Time made of UTC seconds, nanoseconds and a zone offset.
 * Parsing reads fixed positions through helpers that return nullopt on a mismatch, turns the local
 * date into a day count and subtracts the offset; formatting adds the offset back and inverts the
 * day count. Both calendar conversions use years that start in March, so the leap day comes last
 * and one formula covers the month lengths.
 */
#include "platform/text/rfc3339.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace platform::text {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // January and February count as months 10 and 11 of the year before, so 1970-01-01 becomes day
    // 306 of year 1969.
    year -= month <= 2 ? 1 : 0;
    // Rounds down where plain division would truncate toward zero: January of year 0 becomes year
    // -1, which must land in era -1 with yearOfEra 399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // The term with 153 gives the days before a month counted from March: 0, 31, 61, 92 and so on.
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
    // 2024-03-01 this is 5 * 146097 + 8766 - 719468 = 19783.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Inverse of daysFromCivil, undoing its steps in reverse order; negative day counts are dates
// before 1970.
CivilDate civilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Removes the leap days before dividing by 365. The last term matters on the final day of an
    // era: 146096 - 100 + 4 - 1 = 145999 still gives year 399, not 400.
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Inverts the month formula: day 306 gives 1532 / 153 = 10, which is January.
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400;
    return {month <= 2 ? year + 1 : year, month, day};
}

// The month must be 1 to 12 because it indexes the table.
unsigned daysInMonth(std::int64_t year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads `width` decimal digits at `at`; nullopt when any of them is not a digit.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t width) {
    // This bound check lets ParseRfc3339 read its fixed positions without testing the length of
    // the text first.
    if (at + width > text.size()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

bool isAt(std::string_view text, std::size_t at, char expected) {
    return at < text.size() && text[at] == expected;
}

bool isAtEither(std::string_view text, std::size_t at, char upper, char lower) {
    return isAt(text, at, upper) || isAt(text, at, lower);
}

struct Fraction {
    std::int32_t nanoseconds = 0;
    // Position just after the fraction, where the offset has to begin.
    std::size_t end = 0;
};

// The optional ".d{1,9}" at `at`.
std::optional<Fraction> fraction(std::string_view text, std::size_t at) {
    if (!isAt(text, at, '.')) {
        return Fraction{0, at};
    }
    std::size_t end = at + 1;
    std::int32_t value = 0;
    // Stops after nine digits, which keeps the value within 32 bits; a tenth digit is refused
    // below.
    while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - at <= 9) {
        value = value * 10 + (text[end] - '0');
        ++end;
    }
    const std::size_t count = end - at - 1;
    if (count == 0 || count > 9 || (end < text.size() && text[end] >= '0' && text[end] <= '9')) {
        return std::nullopt;
    }
    // Scales to nanoseconds: ".5" reads as 5 with one digit and becomes 500000000.
    for (std::size_t i = count; i < 9; ++i) {
        value *= 10;
    }
    return Fraction{value, end};
}

// "Z" or "+hh:mm" / "-hh:mm" making up the rest of the text.
std::optional<std::int32_t> offset(std::string_view text, std::size_t at) {
    if (isAtEither(text, at, 'Z', 'z')) {
        return at + 1 == text.size() ? std::optional<std::int32_t>(0) : std::nullopt;
    }
    if (!isAt(text, at, '+') && !isAt(text, at, '-')) {
        return std::nullopt;
    }
    const auto hours = digits(text, at + 1, 2);
    const auto minutes = digits(text, at + 4, 2);
    // The size test makes the offset the end of the text, so "+01:00x" fails.
    if (!hours || !minutes || !isAt(text, at + 3, ':') || at + 6 != text.size() || *hours > 23 ||
        *minutes > 59) {
        return std::nullopt;
    }
    const auto value = static_cast<std::int32_t>(*hours * 60 + *minutes);
    return text[at] == '-' ? -value : value;
}

}  // namespace

std::optional<Time> ParseRfc3339(std::string_view text) {
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !isAt(text, 4, '-') ||
        !isAt(text, 7, '-') || !isAtEither(text, 10, 'T', 't') || !isAt(text, 13, ':') ||
        !isAt(text, 16, ':')) {
        return std::nullopt;
    }
    // The month range is tested before daysInMonth runs, since short-circuit evaluation is what
    // protects its table index.
    if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    const auto fractionPart = fraction(text, 19);
    if (!fractionPart) {
        return std::nullopt;
    }
    const auto offsetMinutes = offset(text, fractionPart->end);
    if (!offsetMinutes) {
        return std::nullopt;
    }
    const std::int64_t local =
        daysFromCivil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second;
    // The fields are local time, so an eastern offset is subtracted: 12:00+01:00 is 11:00 UTC.
    return Time{local - std::int64_t{*offsetMinutes} * 60, fractionPart->nanoseconds,
                *offsetMinutes};
}

void AppendRfc3339(std::string& out, const Time& time) {
    const std::int64_t local = time.unixSeconds + std::int64_t{time.offsetMinutes} * 60;
    std::int64_t days = local / kSecondsPerDay;
    std::int64_t secondOfDay = local % kSecondsPerDay;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1,
    // second 86399, which is 1969-12-31T23:59:59.
    if (secondOfDay < 0) {
        secondOfDay += kSecondsPerDay;
        --days;
    }
    const CivilDate date = civilFromDays(days);
    // The iterator refers to the string itself, so it stays usable after the direct appends below.
    auto sink = std::back_inserter(out);
    fmt::format_to(sink, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                   secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
    if (time.nanoseconds != 0) {
        // Padding to nine digits keeps the leading zeros that carry the place value: 500 becomes
        // "000000500", then "0000005".
        std::string fractionDigits = fmt::format("{:09}", time.nanoseconds);
        fractionDigits.erase(fractionDigits.find_last_not_of('0') + 1);
        out += '.';
        out += fractionDigits;
    }
    if (time.offsetMinutes == 0) {
        out += 'Z';
        return;
    }
    // Splitting the absolute value keeps the sign out of both parts: -90 gives "-01:30".
    const std::int32_t magnitude =
        time.offsetMinutes < 0 ? -time.offsetMinutes : time.offsetMinutes;
    fmt::format_to(sink, "{}{:02}:{:02}", time.offsetMinutes < 0 ? '-' : '+', magnitude / 60,
                   magnitude % 60);
}

std::string FormatRfc3339(const Time& time) {
    std::string out;
    AppendRfc3339(out, time);
    return out;
}

Time NowLocal() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Rounding down rather than truncating keeps the remainder between 0 and 999999999 even for a
    // clock before 1970.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds);
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    localtime_r(&whole, &local);
    return Time{seconds.count(), static_cast<std::int32_t>(nanoseconds.count()),
                static_cast<std::int32_t>(local.tm_gmtoff / 60)};
}

}  // namespace platform::text
