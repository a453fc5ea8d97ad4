// Shortest number forms: every finite double, taken from the first eight bytes, is written in a
// form that reads back as the same double, with no more significant digits than needed.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/check.hpp"
#include "platform/text/number.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    double value = 0;
    if (size < sizeof value) {
        return 0;
    }
    std::memcpy(&value, data, sizeof value);
    if (!std::isfinite(value)) {
        return 0;
    }
    const std::string text = platform::text::FormatShortest(value);
    FUZZ_CHECK(text.find_first_not_of("0123456789.e+-") == std::string::npos);
    double back = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), back);
    FUZZ_CHECK(error == std::errc() && end == text.data() + text.size());
    FUZZ_CHECK(std::memcmp(&back, &value, sizeof value) == 0);

    const platform::text::ShortestDecimal decimal = platform::text::Shortest(value);
    FUZZ_CHECK(decimal.count >= 1 && decimal.count <= 17);
    FUZZ_CHECK(decimal.count == 1 || decimal.digits[decimal.count - 1] != '0');
    FUZZ_CHECK(decimal.negative == std::signbit(value));
    return 0;
}
