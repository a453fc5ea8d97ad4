/*
 * Checks how a count of objects is split into batches and how the command line becomes a target
 * and a count. The command-line tests first record arguments through `SetCommandLine`, then build
 * a controller, which reads them back; that order matters because the controller takes no
 * arguments itself.
 */
#include "vendrik/utils/cmdParser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process/process.hpp"

namespace {

TEST(PlanBatches, FullBatchesOfTenThousandThenTheRemainder) {
    struct Case {
        std::int64_t objects;
        std::int64_t outerLoops;
        std::int64_t chunkSize;
        std::int64_t rest;
    };
    // Below 10000 the count itself is the chunk, in a single loop; from there on chunks are 10000
    // and the remainder is separate, so 25000 gives 2 loops and 5000 left. Counts of 0 or less
    // still plan one loop, with a chunk that covers nothing.
    const std::vector<Case> cases = {
        {1, 1, 1, 0},
        {9999, 1, 9999, 0},
        {10000, 1, 10000, 0},
        {10001, 1, 10000, 1},
        {25000, 2, 10000, 5000},
        {0, 1, 0, 0},
        {-7, 1, -7, 0},
        {123456789, 12345, 10000, 6789},
    };
    for (const auto& c : cases) {
        const utils::BatchPlan plan = utils::PlanBatches(c.objects);
        EXPECT_EQ(plan.outerLoops, c.outerLoops) << c.objects;
        EXPECT_EQ(plan.chunkSize, c.chunkSize) << c.objects;
        EXPECT_EQ(plan.rest, c.rest) << c.objects;
        // Every plan covers exactly the objects asked for, none for a count of 0 or less.
        const std::int64_t positiveChunk = plan.chunkSize > 0 ? plan.chunkSize : 0;
        EXPECT_EQ(plan.outerLoops * positiveChunk + plan.rest, c.objects > 0 ? c.objects : 0);
    }
}

TEST(NewCmdController, ReadsTheRecordedCommandLine) {
    struct Case {
        std::vector<const char*> argv;
        std::string target;
        std::int64_t objects;
    };
    // Numbers follow their prefix: 0x10 is 16 and 010 is octal 8. Parsing stops at the first plain
    // argument, so the -objects=7 after "extra" leaves 5 in force.
    const std::vector<Case> cases = {
        {{"vendrik"}, "/home/tessaran/tessaran/warehouse", 1},
        {{"vendrik", "-objects=0x10", "--target", "/srv/store/"}, "/srv/store/", 16},
        {{"vendrik", "-objects", "010"}, "/home/tessaran/tessaran/warehouse", 8},
        {{"vendrik", "--objects=-3", "-target=rel"}, "rel", -3},
        {{"vendrik", "-objects", "5", "extra", "-objects=7"},
         "/home/tessaran/tessaran/warehouse",
         5},
        {{}, "/home/tessaran/tessaran/warehouse", 1},
    };
    for (const auto& c : cases) {
        platform::process::SetCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
        const utils::CmdController cmd = utils::NewCmdController();
        EXPECT_EQ(cmd.GetTargetRef(), c.target);
        EXPECT_EQ(cmd.GetObjects(), c.objects) << c.target;
    }
}

TEST(NewCmdController, MalformedCommandLineEndsWithStatusTwo) {
    const char* argv[] = {"vendrik", "-objects=abc"};
    platform::process::SetCommandLine(2, argv);
    // The call ends the process, so it runs in a child process; the text is a pattern searched for
    // in that child's stderr.
    EXPECT_EXIT(utils::NewCmdController(), testing::ExitedWithCode(2),
                "invalid value \"abc\" for flag -objects: parse error\nUsage of vendrik:");
}

}  // namespace
