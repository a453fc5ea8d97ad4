#pragma once
// Shortest decimal forms of doubles: the fewest significant digits that read back as the same
// double, and the notation that JSON output uses for them.
#include <array>
#include <string>

namespace platform::text {

// A finite double as digits[0].digits[1]...digits[count-1] times ten to the power exponent.
struct ShortestDecimal {
    std::array<char, 17> digits{};  // no trailing zeros; a single '0' for zero
    int count = 0;
    int exponent = 0;  // power of ten of the first digit
    bool negative = false;
};

// The shortest digits of a finite value.
ShortestDecimal Shortest(double value);

// Appends a finite value in its shortest form: plain decimal notation for magnitudes from 1e-6 up
// to but excluding 1e21, integral values without point (3, 100000000000000000000); exponent
// notation otherwise, with "e", a sign and no leading zeros (1e+21, 1.5e-7); a negative zero is
// "-0".
void AppendShortest(std::string& out, double value);
std::string FormatShortest(double value);

}  // namespace platform::text
