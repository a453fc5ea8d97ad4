#include "platform/digest/hash64.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace {

using platform::digest::Hash64;

// Stored values are compared across restarts and builds: the results are pinned.
TEST(Hash64, ResultsAreFixed) {
    EXPECT_EQ(Hash64(""), 0xE9E0033E3BADAF36ULL);
    EXPECT_EQ(Hash64("a"), 0xBBDD22B507412FD9ULL);
    EXPECT_EQ(Hash64("0123456789abcdef"), 0x0D92FD6F88994BC7ULL);
    EXPECT_EQ(Hash64("a", 7), 0x7BB4D6FF40F213E8ULL);
}

// Inputs that differ in a byte, in their length only (a trailing zero byte) or in the seed
// hash apart; so do the creation times of revisions stored one after the other.
TEST(Hash64, NearInputsDiffer) {
    EXPECT_NE(Hash64("a"), Hash64(std::string("a\0", 2)));
    EXPECT_NE(Hash64(""), Hash64(std::string(1, '\0')));
    EXPECT_NE(Hash64("a", 1), Hash64("a", 2));
    std::unordered_set<std::uint64_t> seen;
    for (int i = 0; i < 200000; ++i) {
        const std::string time = fmt::format(R"("2027-01-02T01:23:{:02}.{:09}Z")", i % 60, i);
        EXPECT_TRUE(seen.insert(Hash64(R"({"a":1})", Hash64(time))).second) << time;
    }
    const std::string base(100, 'x');
    std::unordered_set<std::uint64_t> flipped{Hash64(base)};
    for (std::size_t at = 0; at < base.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string changed = base;
            changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
            EXPECT_TRUE(flipped.insert(Hash64(changed)).second) << at << " " << bit;
        }
    }
}

}  // namespace
