// Percent-decoding and query parsing: the strict and lenient decoders agree, the reported
// invalid escape matches the strict decoder's refusal, the query decoder differs only in "+",
// an escaped path decodes back, an escaped component decodes back in a path and in a query and
// holds no separator of either, and queries are parsed by their rules.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/text/url.hpp"

namespace {

// The query parser's rules, spelled out on their own.
platform::text::QueryValues queryByTheRules(std::string_view raw) {
    platform::text::QueryValues values;
    while (!raw.empty()) {
        const std::size_t end = raw.find_first_of("&;");
        const std::string_view pair = raw.substr(0, end);
        raw = end == std::string_view::npos ? std::string_view{} : raw.substr(end + 1);
        if (pair.empty()) {
            continue;
        }
        const std::size_t equals = pair.find('=');
        auto name = platform::text::QueryUnescape(pair.substr(0, equals));
        auto value = platform::text::QueryUnescape(
            equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1));
        if (name && value) {
            values[*name].push_back(std::move(*value));
        }
    }
    return values;
}

}  // namespace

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

    const std::string component = text::EscapeComponent(input);
    FUZZ_CHECK(text::PathUnescape(component) == input);
    FUZZ_CHECK(text::QueryUnescape(component) == input);
    FUZZ_CHECK(component.find_first_of("/?#&;=+") == std::string::npos);

    FUZZ_CHECK(text::ParseQuery(input) == queryByTheRules(input));
    return 0;
}
