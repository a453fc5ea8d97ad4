// Node documents as read back from the node files: a document that decodes marshals into one
// that decodes to the same node, and the content of every revision is kept canonical.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/json/canonical.hpp"
#include "platform/process/panic.hpp"
#include "tessaran_utils/bTreeHandling/nodeContainer.hpp"

namespace {

std::unique_ptr<bTreeHandling::nodeContainer> decode(std::string_view source) {
    try {
        return bTreeHandling::CreateContainerFromSource(source);
    } catch (const platform::process::Panic&) {
        return nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto node = decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!node) {
        return 0;
    }
    const std::string document = node->Marshal();
    const auto again = decode(document);
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(again->GetID() == node->GetID());
    FUZZ_CHECK(again->GetOrigKeyName() == node->GetOrigKeyName());
    FUZZ_CHECK(again->Marshal() == document);
    for (std::int64_t position = 0;; ++position) {
        const auto [model, error] = node->GetModelOrDefault(position);
        if (error) {
            break;
        }
        const platform::json::CanonicalResult content = platform::json::Canonicalise(model.Data());
        FUZZ_CHECK(!content.error && content.bytes == model.Data());
    }
    return 0;
}
