#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessaran/stage0.hpp"
#include "tessaran/stage0_ext1.hpp"

namespace {

TEST(DefaultLogFileName, BesideTheProgramWithoutItsExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/srv/tessaran", "/opt/srv/logs/tessaran.log"},
        {"./tessaran.bin", "logs/tessaran.log"},
        {"tessaran", "logs/tessaran.log"},
        {"build/bin/../bin/tessaran.v1.exe", "build/bin/logs/tessaran.v1.log"},
    };
    for (const auto& [program, expected] : cases) {
        EXPECT_EQ(stage0::defaultLogFileName(program), expected) << program;
    }
}

TEST(BalancedLinkOrder, MediansOfEachSideFirst) {
    EXPECT_EQ(stage0_ext1::balancedLinkOrder({1, 2, 3, 5, 6, 7}, 4),
              (std::vector<std::int64_t>{2, 6, 1, 3, 5, 7}));
    EXPECT_EQ(stage0_ext1::balancedLinkOrder({3}, 9), (std::vector<std::int64_t>{3}));
    EXPECT_TRUE(stage0_ext1::balancedLinkOrder({}, 9).empty());
}

}  // namespace
