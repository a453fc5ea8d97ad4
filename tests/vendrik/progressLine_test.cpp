/*
 * Checks the exact text and timing of the progress line without a terminal or real waiting. A
 * recorder supplies both the output function and the clock, so each test moves time by hand, calls
 * Update or Finish, and compares the captured writes. Time must be advanced before the call that
 * is meant to see it.
 */
#include "vendrik/progress/progressLine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Both callbacks capture this, so a recorder must stay in place and outlive its line; the tests
// declare it first for that reason.
struct Recorder {
    std::vector<std::string> writes;
    std::chrono::steady_clock::time_point now{};

    progress::ProgressLine Line(bool enabled, std::int64_t total) {
        return progress::ProgressLine(
            enabled, total, [this](std::string_view text) { writes.emplace_back(text); },
            [this] { return now; });
    }
};

TEST(ProgressLine, RedrawsInPlaceAtMostEveryInterval) {
    Recorder r;
    auto line = r.Line(true, 4000);
    r.now += 100ms;
    line.Update(10, 10);
    // The interval already runs from construction: 100 ms in, nothing is drawn yet.
    EXPECT_TRUE(r.writes.empty());
    r.now += 200ms;
    line.Update(500, 500);
    r.now += 10ms;
    // Only 10 ms after the draw at 0.3 s, so this update is dropped and 520 never appears below.
    line.Update(520, 520);
    r.now += 700ms;
    line.Update(1000, 1000);
    r.now += 3s;
    line.Finish(4000, 4000);
    // Rates are averages since the start: 1000 objects in 1.01 s give 990 per second, and the
    // remaining 3000 take 3.0 s.
    const std::vector<std::string> expected = {
        "\x1b[K500 of 4000 objects (12.5%), 500 written, 1667 objects/s, 0.3 s elapsed, "
        "2.1 s left\r",
        "\x1b[K1000 of 4000 objects (25.0%), 1000 written, 990 objects/s, 1.0 s elapsed, "
        "3.0 s left\r",
        "\x1b[K4000 of 4000 objects (100.0%), 4000 written, 998 objects/s, 4.0 s elapsed, "
        "0.0 s left\n",
    };
    EXPECT_EQ(r.writes, expected);
}

TEST(ProgressLine, ShareTimeLeftAndRateGoByObjectsDone) {
    struct Case {
        std::int64_t total;
        std::int64_t done;
        std::int64_t written;
        std::chrono::milliseconds elapsed;
        std::string text;
    };
    const Case cases[] = {
        // Not rounded up to 100% before the last object.
        {30000, 29999, 29999, 3s,
         "29999 of 30000 objects (99.9%), 29999 written, 10000 objects/s, 3.0 s elapsed, 0.0 s "
         "left"},
        // Failed writes count as done.
        {10, 5, 2, 1s,
         "5 of 10 objects (50.0%), 2 written, 5 objects/s, 1.0 s elapsed, 1.0 s left"},
        {10, 0, 0, 1s,
         "0 of 10 objects (0.0%), 0 written, 0 objects/s, 1.0 s elapsed, time left "
         "unknown"},
        // Long runs stay in seconds.
        {2000000, 1000000, 1000000, 3725500ms,
         "1000000 of 2000000 objects (50.0%), 1000000 written, 268 objects/s, 3725.5 s elapsed, "
         "3725.5 s left"},
        {-5, 0, 0, 1s,
         "0 of 0 objects (100.0%), 0 written, 0 objects/s, 1.0 s elapsed, 0.0 s left"},
    };
    for (const auto& c : cases) {
        Recorder r;
        auto line = r.Line(true, c.total);
        // Every case lets at least 1 s pass, so the single Update is due for drawing.
        r.now += c.elapsed;
        line.Update(c.done, c.written);
        ASSERT_EQ(r.writes.size(), 1u);
        EXPECT_EQ(r.writes[0], "\x1b[K" + c.text + "\r");
    }
}

TEST(ProgressLine, DisabledWritesNothing) {
    Recorder r;
    auto line = r.Line(false, 5);
    // Long enough that an enabled line would have drawn.
    r.now += 10s;
    line.Update(5, 5);
    line.Finish(5, 5);
    EXPECT_TRUE(r.writes.empty());
}

TEST(ProgressLine, FinishAtTheStartHasNoRate) {
    Recorder r;
    auto line = r.Line(true, 0);
    // Finish draws without waiting for the interval, and zero elapsed time gives rate 0.
    line.Finish(0, 0);
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.writes[0],
              "\x1b[K0 of 0 objects (100.0%), 0 written, 0 objects/s, 0.0 s elapsed, 0.0 s left\n");
}

}  // namespace
