/*
 * Builds a revision's metadata and converts it to and from its compact stored form.
 */
#include "tessaran_utils/bTreeHandling/metaData.hpp"

#include "platform/json/writer.hpp"

namespace bTreeHandling {

MetaData NewMetaData(std::string_view remoteAddr) {
    return MetaData{std::string(remoteAddr), platform::text::NowLocal()};
}

void appendEncodedMeta(std::string& out, std::string_view remoteAddr,
                       const platform::text::Time& createdAt) {
    out += '"';
    platform::text::AppendRfc3339(out, createdAt);
    out += '"';
    platform::json::AppendString(out, remoteAddr);
}

encodedMetaParts splitEncodedMeta(std::string_view meta) {
    // The search skips the opening quote at 0. In "T""A" the closing quote is at 2, so the split
    // is 3. Empty metadata gives npos + 1 = 0 and two empty parts.
    const std::size_t split = meta.find('"', 1) + 1;
    return {meta.substr(split), meta.substr(0, split)};
}

}  // namespace bTreeHandling
