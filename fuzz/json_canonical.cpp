// JSON reading and canonical encoding: the three readers agree on what is valid and how much
// they read, the writer writes a value read in its canonical form, and canonical output is a
// fixed point of canonicalisation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/json/canonical.hpp"
#include "platform/json/document.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const platform::json::CanonicalResult canonical = platform::json::Canonicalise(input);
    const platform::json::ValueResult value = platform::json::ReadValue(input);
    FUZZ_CHECK(canonical.error.has_value() == value.error.has_value());
    if (canonical.error) {
        return 0;
    }
    FUZZ_CHECK(canonical.consumed == value.consumed);
    FUZZ_CHECK(canonical.consumed <= size);
    FUZZ_CHECK(canonical.kind == value.value.Type());

    platform::json::Document document;
    FUZZ_CHECK(!document.Read(input));
    FUZZ_CHECK(platform::json::Canonical(document.Root()) == canonical.bytes);

    platform::json::Writer compact;
    compact.Write(value.value);
    FUZZ_CHECK(compact.Text() == canonical.bytes);
    platform::json::Writer indented(platform::json::Layout::kIndented);
    indented.Write(value.value);
    FUZZ_CHECK(platform::json::Canonicalise(indented.Text()).bytes == canonical.bytes);

    const platform::json::CanonicalResult again = platform::json::Canonicalise(canonical.bytes);
    FUZZ_CHECK(!again.error);
    FUZZ_CHECK(again.consumed == canonical.bytes.size());
    FUZZ_CHECK(again.bytes == canonical.bytes);
    return 0;
}
