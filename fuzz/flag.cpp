// The command-line parser over arguments separated by NUL bytes, with options of both kinds
// defined; what is left over is a tail of the arguments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "platform/flag/flag.hpp"

namespace {

// A NUL ends an argument, so "a", NUL, NUL, "b" gives "a", "" and "b", while a trailing NUL adds
// no empty argument.
std::vector<std::string> splitArguments(std::string_view input) {
    std::vector<std::string> arguments;
    while (!input.empty()) {
        const std::size_t end = input.find('\0');
        arguments.emplace_back(input.substr(0, end));
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    }
    return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> arguments =
        splitArguments(std::string_view(reinterpret_cast<const char*>(data), size));
    // Built anew for each input, so no option value carries over from an earlier run.
    platform::flag::FlagSet flags("fuzz");
    const auto config = flags.String("config", "tessaran.conf", "the settings file");
    const auto port = flags.Int64("port", 0, "the port");
    const auto empty = flags.String("name", "", "a text without default");
    const platform::flag::ParseOutcome outcome = flags.Parse(arguments);
    const bool malformed = outcome.status == platform::flag::ParseStatus::Malformed;
    // Exactly the malformed outcome carries a message; a parsed one and a request for help leave
    // it empty.
    FUZZ_CHECK(malformed != outcome.message.empty());
    const std::vector<std::string>& remaining = flags.Remaining();
    FUZZ_CHECK(remaining.size() <= arguments.size());
    if (outcome.status == platform::flag::ParseStatus::Parsed) {
        // Compared from the back because options are consumed from the front: "-port 1 a b" must
        // leave "a" and "b". The size check above keeps this walk inside arguments.
        FUZZ_CHECK(std::equal(remaining.rbegin(), remaining.rend(), arguments.rbegin()));
    }
    FUZZ_CHECK(!flags.Usage().empty());
    return 0;
}
