/*
 * Drives progress::ProgressLine with a fake clock and a sink that records each write, so the tests
 * can compare the exact text without sleeping. Each test moves the recorder's clock by hand and
 * then calls the line.
 */
#include "vendrik/progress/progressLine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Both lambdas made in Line capture this, so a Recorder must stay in place and outlive the line it
// hands out.
struct Recorder {
    std::vector<std::string> writes;
    std::chrono::steady_clock::time_point now{};

    progress::ProgressLine Line(bool enabled) {
        return progress::ProgressLine(
            enabled, [this](std::string_view text) { writes.emplace_back(text); },
            [this] { return now; });
    }
};

TEST(ProgressLine, RedrawsInPlaceAtMostEveryInterval) {
    Recorder r;
    auto line = r.Line(true);
    r.now += 100ms;
    line.Update(10);
    EXPECT_TRUE(r.writes.empty());
    r.now += 150ms;
    line.Update(500);
    r.now += 10ms;
    line.Update(520);
    r.now += 740ms;
    // At 1s, 750ms after the last write, 1000 objects give 1000 objects/s; the skipped 520 never
    // appears.
    line.Update(1000);
    line.Finish(1000);
    const std::vector<std::string> expected = {
        "\x1b[K500 objects written, 2000 objects/s, 250ms elapsed\r",
        "\x1b[K1000 objects written, 1000 objects/s, 1s elapsed\r",
        "\x1b[K1000 objects written, 1000 objects/s, 1s elapsed\n",
    };
    EXPECT_EQ(r.writes, expected);
}

TEST(ProgressLine, DisabledWritesNothing) {
    Recorder r;
    auto line = r.Line(false);
    r.now += 10s;
    line.Update(5);
    line.Finish(5);
    EXPECT_TRUE(r.writes.empty());
}

TEST(ProgressLine, FinishAtTheStartHasNoRate) {
    Recorder r;
    auto line = r.Line(true);
    // The clock has not moved, so a rate of count over elapsed time would divide by zero; 0 is
    // expected.
    line.Finish(0);
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.writes[0], "\x1b[K0 objects written, 0 objects/s, 0s elapsed\n");
}

}  // namespace
