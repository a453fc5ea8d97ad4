// Percent-decoding and query parsing: the strict and lenient decoders agree, the reported
// invalid escape matches the strict decoder's refusal, the query decoder differs only in "+",
// and an escaped path decodes back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/text/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace text = platform::text;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::optional<std::string> path = text::PathUnescape(input);
    const std::string_view invalid = text::FirstInvalidEscape(input);
    FUZZ_CHECK(path.has_value() == invalid.empty());
    FUZZ_CHECK(invalid.empty() || (invalid.front() == '%' && invalid.size() <= 3));
    const std::string lenient = text::PathUnescapeLenient(input);
    FUZZ_CHECK(!path || *path == lenient);
    FUZZ_CHECK(lenient.size() <= input.size());

    // A "+" in a query stands for what "%20" stands for in a path.
    std::string plusAsEscape;
    for (const char c : input) {
        plusAsEscape += c == '+' ? std::string_view("%20") : std::string_view(&c, 1);
    }
    FUZZ_CHECK(text::QueryUnescape(input) == text::PathUnescape(plusAsEscape));

    const std::string escaped = text::EscapePath(input);
    const std::optional<std::string> back = text::PathUnescape(escaped);
    FUZZ_CHECK(back && *back == input);

    for (const auto& [name, values] : text::ParseQuery(input)) {
        FUZZ_CHECK(!values.empty());
        (void)name;
    }
    return 0;
}
