// JSON reading and canonical encoding: the three readers agree on what is valid and how much
// they read, the writer writes a value read in its canonical form, and canonical output is a
// fixed point of canonicalisation in which every member can be looked up.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/json/canonical.hpp"
#include "platform/json/document.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace {

std::string compact(const platform::json::Value& value) {
    platform::json::Writer writer;
    writer.Write(value);
    return writer.Release();
}

// Every member of a canonical object is found in its text, and names it lacks are not.
void checkMembers(const platform::json::Object& object, std::string_view canonical) {
    for (const platform::json::Member& member : object) {
        const auto found = platform::json::FindMember(canonical, member.name);
        FUZZ_CHECK(found && *found == compact(member.value));
        const std::string other = member.name + "x";
        if (object.Find(other) == nullptr) {
            FUZZ_CHECK(!platform::json::FindMember(canonical, other));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const platform::json::CanonicalResult canonical = platform::json::Canonicalise(input);
    const platform::json::ValueResult value = platform::json::ReadValue(input);
    // Looking up in a text that is not canonical must stay within it.
    (void)platform::json::FindMember(input, "a");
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

    FUZZ_CHECK(compact(value.value) == canonical.bytes);
    platform::json::Writer indented(platform::json::Layout::kIndented);
    indented.Write(value.value);
    FUZZ_CHECK(platform::json::Canonicalise(indented.Text()).bytes == canonical.bytes);

    if (canonical.kind == platform::json::Kind::kObject) {
        checkMembers(value.value.AsObject(), canonical.bytes);
    }

    const platform::json::CanonicalResult again = platform::json::Canonicalise(canonical.bytes);
    FUZZ_CHECK(!again.error);
    FUZZ_CHECK(again.consumed == canonical.bytes.size());
    FUZZ_CHECK(again.bytes == canonical.bytes);
    return 0;
}
