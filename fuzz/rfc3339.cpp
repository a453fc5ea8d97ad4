// RFC 3339 times: a text that parses formats into one that parses back to the same time and
// formats to the same text again; and any time of years 0000 to 9999, built from the first bytes
// of an input that does not parse, formats into a text that parses back to it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/text/rfc3339.hpp"

namespace {

namespace text = platform::text;

constexpr std::int64_t kFirstLocal = -62167219200;  // 0000-01-01T00:00:00
constexpr std::int64_t kLastLocal = 253402300799;   // 9999-12-31T23:59:59
constexpr std::int32_t kMaxOffset = 23 * 60 + 59;
constexpr std::size_t kTimeBytes = 14;

template <class Unsigned>
Unsigned take(const std::uint8_t*& data) {
    Unsigned value;
    std::memcpy(&value, data, sizeof value);
    data += sizeof value;
    return value;
}

text::Time timeFrom(const std::uint8_t* data) {
    const auto local =
        static_cast<std::int64_t>(take<std::uint64_t>(data) %
                                  static_cast<std::uint64_t>(kLastLocal - kFirstLocal + 1)) +
        kFirstLocal;
    const auto nanoseconds = static_cast<std::int32_t>(take<std::uint32_t>(data) % 1000000000u);
    const auto offset =
        static_cast<std::int32_t>(take<std::uint16_t>(data) % (2 * kMaxOffset + 1)) - kMaxOffset;
    return {local - std::int64_t{offset} * 60, nanoseconds, offset};
}

void checkFormatted(const text::Time& time) {
    const std::string formatted = text::FormatRfc3339(time);
    const std::optional<text::Time> again = text::ParseRfc3339(formatted);
    FUZZ_CHECK(again && *again == time);
    FUZZ_CHECK(text::FormatRfc3339(*again) == formatted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<text::Time> time =
        text::ParseRfc3339(std::string_view(reinterpret_cast<const char*>(data), size));
    if (time) {
        FUZZ_CHECK(time->nanoseconds >= 0 && time->nanoseconds <= 999999999);
        checkFormatted(*time);
    } else if (size >= kTimeBytes) {
        checkFormatted(timeFrom(data));
    }
    return 0;
}
