/*
 * Checks how NewKeyContext turns a key name into a context with a numeric id. It returns the
 * context together with an optional error, and a refused name leaves id 0 and an empty name. The
 * id comes from the MD5 digest of the name's bytes.
 */
#include "tessaran_utils/keyNameHandling/keyNameToIdConverter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using keyNameHandling::NewKeyContext;

TEST(NewKeyContext, WorkedExamplesAndAcceptedNames) {
    struct Case {
        std::string name;
        std::int64_t id;
    };
    // The digest of abc starts with the bytes 144, 1, 80, 152, 60 and 210, which joined as text
    // give 14418015260210.
    const std::vector<Case> cases = {
        {"abc", 14418015260210},
        {"key273", 7572191224191},
        {"\t", 941154224120190},
    };
    for (const auto& c : cases) {
        const auto [context, error] = NewKeyContext(c.name);
        EXPECT_FALSE(error.has_value()) << c.name;
        EXPECT_EQ(context.GetNodeID(), c.id) << c.name;
        EXPECT_EQ(context.GetKeyStrName(), c.name);
    }
}

TEST(NewKeyContext, BlankNamesAreRefused) {
    // Names made of spaces are refused like the empty one, although the single tab above is
    // accepted.
    for (const std::string name : {"", " ", "    "}) {
        const auto [context, error] = NewKeyContext(name);
        ASSERT_TRUE(error.has_value()) << "'" << name << "'";
        EXPECT_EQ(*error, "Key name is a empty string");
        EXPECT_EQ(context.GetNodeID(), 0);
        EXPECT_EQ(context.GetKeyStrName(), "");
    }
}

TEST(NewKeyContext, SpacesAreKeptAndChangeTheId) {
    const auto [padded, paddedError] = NewKeyContext(" a ");
    const auto [bare, bareError] = NewKeyContext("a");
    ASSERT_FALSE(paddedError || bareError);
    EXPECT_EQ(padded.GetKeyStrName(), " a ");
    EXPECT_NE(padded.GetNodeID(), bare.GetNodeID());
}

TEST(NewKeyContext, IdFollowsTheDigitTextOfTheFirstSixDigestBytes) {
    for (const std::string name : {"a", "B", "gr\xC3\xBC\xC3\x9F", "System_Name_0", "x y\nz"}) {
        const auto digest = platform::digest::Md5(name);
        std::string digits;
        for (int i = 0; i < 6; ++i) {
            // Bytes are joined without padding, so 1 adds one digit, not three. Six bytes give at
            // most 18 digits, which fits a signed 64-bit integer.
            digits += std::to_string(digest[i]);
        }
        const auto [context, error] = NewKeyContext(name);
        ASSERT_FALSE(error);
        EXPECT_EQ(context.GetNodeID(), std::stoll(digits)) << name;
        EXPECT_EQ(NewKeyContext(name).first.GetNodeID(), context.GetNodeID());
    }
}

}  // namespace
