#include "tessaran_utils/bTreeHandling/revisionStamp.hpp"

#include <fmt/format.h>

#include "platform/digest/hash64.hpp"

namespace bTreeHandling {

revisionStamp StampOf(std::int64_t position, const revisionPieces& revision) {
    // The metadata's hash seeds the content's, so that no other split of the same bytes
    // hashes alike.
    const std::uint64_t hash =
        platform::digest::Hash64(revision.data, platform::digest::Hash64(revision.meta));
    return {position, fmt::format("{:016x}", hash)};
}

}  // namespace bTreeHandling
