#include "tessaran_utils/serdeHandling/changeCursor.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using serdeHandling::changeCursor;
using namespace std::chrono_literals;

const changeCursor::clock::time_point kStart{};

std::vector<std::int64_t> taken(changeCursor& cursor, const std::vector<std::int64_t>& seen) {
    std::vector<std::int64_t> fresh;
    for (const std::int64_t change : seen) {
        if (cursor.Take(change)) {
            fresh.push_back(change);
        }
    }
    return fresh;
}

TEST(ChangeCursor, MovesOverNumbersWithoutGap) {
    changeCursor cursor(10s);
    cursor.Start(4);
    EXPECT_EQ(taken(cursor, {5, 6, 7}), (std::vector<std::int64_t>{5, 6, 7}));
    cursor.Advance(kStart);
    EXPECT_EQ(cursor.Horizon(), 7);
    EXPECT_EQ(taken(cursor, {3, 7}), (std::vector<std::int64_t>{}));
}

// A number committed late is still reported once, and nothing beyond it twice.
TEST(ChangeCursor, WaitsAtAGapAndReportsTheLateNumberOnce) {
    changeCursor cursor(10s);
    EXPECT_EQ(taken(cursor, {1, 3, 4}), (std::vector<std::int64_t>{1, 3, 4}));
    cursor.Advance(kStart);
    EXPECT_EQ(cursor.Horizon(), 1);
    cursor.Advance(kStart + 9s);
    EXPECT_EQ(cursor.Horizon(), 1);
    EXPECT_EQ(taken(cursor, {2, 3, 4, 5}), (std::vector<std::int64_t>{2, 5}));
    cursor.Advance(kStart + 9s);
    EXPECT_EQ(cursor.Horizon(), 5);
}

// A number that never appears (a failed statement took it) is given up after the patience, and
// the next gap gets its own patience.
TEST(ChangeCursor, GivesUpAGapAfterThePatience) {
    changeCursor cursor(10s);
    EXPECT_EQ(taken(cursor, {2, 3, 5}), (std::vector<std::int64_t>{2, 3, 5}));
    cursor.Advance(kStart);
    EXPECT_EQ(cursor.Horizon(), 0);
    cursor.Advance(kStart + 11s);
    EXPECT_EQ(cursor.Horizon(), 3);
    cursor.Advance(kStart + 12s);
    EXPECT_EQ(cursor.Horizon(), 3);
    cursor.Advance(kStart + 23s);
    EXPECT_EQ(cursor.Horizon(), 5);
}

}  // namespace
