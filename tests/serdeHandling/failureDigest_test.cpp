#include "tessaran_utils/serdeHandling/failureDigest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using serdeHandling::failureDigest;
using namespace std::chrono_literals;

TEST(FailureReason, LeavesOutThePathThatDiffersFromNodeToNode) {
    EXPECT_EQ(
        serdeHandling::FailureReason("write /srv/w/.save-12-99-3.tmp: No space left on device"),
        "write: No space left on device");
    EXPECT_EQ(serdeHandling::FailureReason("rename /a: b/.save-1.tmp: Is a directory"),
              "rename: Is a directory");
    EXPECT_EQ(serdeHandling::FailureReason("no reason given"), "no reason given");
}

TEST(FailureDigest, OneLinePerReasonAndInterval) {
    failureDigest digest(10s);
    const failureDigest::clock::time_point start{};
    const std::string full = "write: No space left on device";
    const std::string blocked = "rename: Is a directory";
    struct {
        const std::string& reason;
        failureDigest::clock::duration at;
        std::size_t reported;
    } steps[] = {
        {full, 0s, 1},      // the first failure of a reason at once
        {full, 0s, 0},      // the same reason within the interval only counts
        {blocked, 1s, 1},   // another reason has its own interval
        {full, 200ms, 0},   //
        {full, 9900ms, 0},  //
        {full, 10s, 4},     // an interval later: the failures since the last line
        {blocked, 10500ms, 0}, {blocked, 11s, 2}, {full, 30s, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.reason + " at " + std::to_string(step.at.count()));
        EXPECT_EQ(digest.Count(step.reason, start + step.at), step.reported);
    }
}

}  // namespace
