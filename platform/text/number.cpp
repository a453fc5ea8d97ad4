/*
 * Turns a double into the shortest decimal text that reads back as the same value. AppendShortest
 * handles zero and exactly held integers directly; other values go through Shortest, which splits
 * them into digits and a power of ten, and are then laid out plainly or with an exponent.
 */
#include "platform/text/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace platform::text {

namespace {

// Every integer below this magnitude is exact, so its decimal digits are already the shortest.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

void appendDigits(std::string& out, const ShortestDecimal& decimal, int from, int to) {
    out.append(decimal.digits.data() + from, static_cast<std::size_t>(to - from));
}

// The exponent belongs to the first digit. With digits 125, exponent 4 gives 12500, exponent 1
// gives 12.5 and exponent -3 gives 0.00125.
void appendPlain(std::string& out, const ShortestDecimal& decimal) {
    const int count = decimal.count;
    const int exponent = decimal.exponent;
    if (exponent >= count - 1) {
        appendDigits(out, decimal, 0, count);
        out.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
        return;
    }
    if (exponent >= 0) {
        appendDigits(out, decimal, 0, exponent + 1);
        out += '.';
        appendDigits(out, decimal, exponent + 1, count);
        return;
    }
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    appendDigits(out, decimal, 0, count);
}

void appendExponent(std::string& out, const ShortestDecimal& decimal) {
    out += decimal.digits[0];
    if (decimal.count > 1) {
        out += '.';
        appendDigits(out, decimal, 1, decimal.count);
    }
    out += decimal.exponent < 0 ? "e-" : "e+";
    char buffer[8];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, std::abs(decimal.exponent)).ptr;
    out.append(buffer, end);
}

}  // namespace

// Needs a finite value, because the digit loop stops at the 'e'. For example, -1.25e-03 yields
// negative, digits 125 and exponent -3.
ShortestDecimal Shortest(double value) {
    // Scientific notation of to_chars is the shortest round trip: [-]d[.ddd]e(+|-)dd.
    char buffer[32];
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    ShortestDecimal decimal;
    const char* p = buffer;
    if (*p == '-') {
        decimal.negative = true;
        ++p;
    }
    for (; *p != 'e'; ++p) {
        if (*p != '.') {
            decimal.digits[static_cast<std::size_t>(decimal.count++)] = *p;
        }
    }
    ++p;
    const bool negativeExponent = *p == '-';
    // Starts after the sign because from_chars accepts no '+'; the minus is applied afterwards.
    std::from_chars(p + 1, end, decimal.exponent);
    if (negativeExponent) {
        decimal.exponent = -decimal.exponent;
    }
    return decimal;
}

void AppendShortest(std::string& out, double value) {
    // Zero comes first because the integer path below would lose the sign of -0.
    if (value == 0) {
        out += std::signbit(value) ? "-0" : "0";
        return;
    }
    const double magnitude = std::fabs(value);
    if (magnitude < kExactIntegers && std::trunc(value) == value) {
        char buffer[24];
        const auto end =
            std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(value)).ptr;
        out.append(buffer, end);
        return;
    }
    const ShortestDecimal decimal = Shortest(value);
    if (decimal.negative) {
        out += '-';
    }
    // Plain layout covers 1e-6 up to but not including 1e21: 1e20 prints as 1 and twenty zeros,
    // 1e21 as 1e+21, and 1e-7 as 1e-7.
    if (magnitude >= 1e-6 && magnitude < 1e21) {
        appendPlain(out, decimal);
        return;
    }
    appendExponent(out, decimal);
}

std::string FormatShortest(double value) {
    std::string out;
    AppendShortest(out, value);
    return out;
}

}  // namespace platform::text
