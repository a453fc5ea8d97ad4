// The settings-file parser: every key and value is one trimmed piece of a line, without the
// characters that separate lines, pieces and comments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "utils/configMap/configMap.hpp"

namespace {

bool isPiece(std::string_view piece) {
    return piece.find_first_of("\n\r\t#=") == std::string_view::npos &&
           (piece.empty() || (piece.front() != ' ' && piece.back() != ' '));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& [key, value] : configMap::ParseSettings(text)) {
        FUZZ_CHECK(isPiece(key));
        FUZZ_CHECK(isPiece(value));
    }
    return 0;
}
