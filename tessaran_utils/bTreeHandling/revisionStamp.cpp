#include "tessaran_utils/bTreeHandling/revisionStamp.hpp"

#include <fmt/format.h>

#include "platform/digest/digest.hpp"

namespace bTreeHandling {
namespace {

// Of the MD5 sum's 32 digits: 64 bits tell a revision from the few others of its number.
constexpr std::size_t kDigestDigits = 16;

}  // namespace

revisionStamp StampOf(std::int64_t position, const revisionPieces& revision) {
    // The metadata's length first, so that no other split of the same bytes digests alike.
    std::string input = fmt::format("{}:", revision.meta.size());
    input.reserve(input.size() + revision.meta.size() + revision.data.size());
    input += revision.meta;
    input += revision.data;
    std::string digits = platform::digest::ToHex(platform::digest::Md5(input));
    digits.resize(kDigestDigits);
    return {position, std::move(digits)};
}

}  // namespace bTreeHandling
