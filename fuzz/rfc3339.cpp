// RFC 3339 times: a text that parses formats into one that parses back to the same time and
// formats to the same text again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/text/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace text = platform::text;
    const std::optional<text::Time> time =
        text::ParseRfc3339(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!time) {
        return 0;
    }
    FUZZ_CHECK(time->nanoseconds >= 0 && time->nanoseconds <= 999999999);
    const std::string formatted = text::FormatRfc3339(*time);
    const std::optional<text::Time> again = text::ParseRfc3339(formatted);
    FUZZ_CHECK(again && *again == *time);
    FUZZ_CHECK(text::FormatRfc3339(*again) == formatted);
    return 0;
}
