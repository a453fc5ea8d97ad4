#include "tessaran_utils/serdeHandling/changeCursor.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tessaran_utils/serdeHandling/changeRetention.hpp"

namespace {

using serdeHandling::changeCursor;
using serdeHandling::changeRetention;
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

// Rows up to a pruned end are gone: the horizon moves there at once, a gap before it is no longer
// waited for, and the handled numbers beyond it are not reported again.
TEST(ChangeCursor, PassMovesTheHorizonOverPrunedNumbers) {
    changeCursor cursor(10s);
    EXPECT_EQ(taken(cursor, {2, 7, 9}), (std::vector<std::int64_t>{2, 7, 9}));
    cursor.Advance(kStart);
    cursor.Pass(7);
    EXPECT_EQ(cursor.Horizon(), 7);
    EXPECT_EQ(taken(cursor, {6, 8, 9}), (std::vector<std::int64_t>{8}));
    cursor.Advance(kStart);
    EXPECT_EQ(cursor.Horizon(), 9);
    cursor.Pass(3);
    EXPECT_EQ(cursor.Horizon(), 9);
}

TEST(ChangeRetention, PrunesUpToTheHorizonThatWasCurrentKeepAgo) {
    changeRetention retention(60s);
    EXPECT_EQ(retention.PruneBound(kStart), 0);
    retention.Note(kStart, 10);
    retention.Note(kStart + 1s, 10);
    retention.Note(kStart + 20s, 25);
    retention.Note(kStart + 40s, 30);
    struct {
        changeRetention::clock::duration at;
        std::int64_t bound;
    } const cases[] = {
        {59s, 0}, {60s, 10}, {79s, 10}, {80s, 25}, {99s, 25}, {100s, 30}, {500s, 30},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retention.PruneBound(kStart + c.at), c.bound)
            << std::chrono::duration_cast<std::chrono::seconds>(c.at).count();
    }
}

// Over a long run the samples that no longer decide are dropped; after an idle spell the last
// horizon decides until a newer one is `keep` old.
TEST(ChangeRetention, StaysRightOverALongRunAndAnIdleSpell) {
    changeRetention retention(5s);
    for (int second = 0; second < 100; ++second) {
        retention.Note(kStart + std::chrono::seconds(second), second * 10);
    }
    EXPECT_EQ(retention.PruneBound(kStart + 99s), 940);
    EXPECT_EQ(retention.PruneBound(kStart + 200s), 990);
    retention.Note(kStart + 200s, 2000);
    EXPECT_EQ(retention.PruneBound(kStart + 204s), 990);
    EXPECT_EQ(retention.PruneBound(kStart + 205s), 2000);
}

}  // namespace
