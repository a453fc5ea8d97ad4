#include "tessaran_utils/serdeHandling/changeCursor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tessaran_utils/serdeHandling/changeRetention.hpp"

namespace {

using serdeHandling::changeCursor;
using serdeHandling::changeRetention;
using namespace std::chrono_literals;

const changeCursor::clock::time_point kStart{};
constexpr std::size_t kLateKept = 8;
const std::optional<changeCursor::transactions> kUnknown;

changeCursor newCursor() {
    return changeCursor(10s, 60s, kLateKept);
}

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
    changeCursor cursor = newCursor();
    cursor.Start(4);
    EXPECT_EQ(taken(cursor, {5, 6, 7}), (std::vector<std::int64_t>{5, 6, 7}));
    cursor.Advance(kStart, kUnknown);
    EXPECT_EQ(cursor.Horizon(), 7);
    EXPECT_EQ(taken(cursor, {3, 7}), (std::vector<std::int64_t>{}));
}

// A number committed late is still reported once, and nothing beyond it twice.
TEST(ChangeCursor, WaitsAtAGapAndReportsTheLateNumberOnce) {
    changeCursor cursor = newCursor();
    EXPECT_EQ(taken(cursor, {1, 3, 4}), (std::vector<std::int64_t>{1, 3, 4}));
    cursor.Advance(kStart, kUnknown);
    EXPECT_EQ(cursor.Horizon(), 1);
    cursor.Advance(kStart + 9s, kUnknown);
    EXPECT_EQ(cursor.Horizon(), 1);
    EXPECT_EQ(taken(cursor, {2, 3, 4, 5}), (std::vector<std::int64_t>{2, 5}));
    cursor.Advance(kStart + 9s, kUnknown);
    EXPECT_EQ(cursor.Horizon(), 5);
}

// A number missing for longer than the patience becomes late: the horizon moves on, and the next
// gap gets its own patience.
TEST(ChangeCursor, MovesTheHorizonOverAGapAfterThePatience) {
    changeCursor cursor = newCursor();
    EXPECT_EQ(taken(cursor, {2, 3, 5}), (std::vector<std::int64_t>{2, 3, 5}));
    EXPECT_FALSE(cursor.Advance(kStart, kUnknown));
    EXPECT_EQ(cursor.Horizon(), 0);
    EXPECT_FALSE(cursor.Advance(kStart + 11s, kUnknown));
    EXPECT_EQ(cursor.Horizon(), 3);
    EXPECT_EQ(cursor.Late(), (std::vector<std::int64_t>{1}));
    cursor.Advance(kStart + 12s, kUnknown);
    EXPECT_EQ(cursor.Horizon(), 3);
    cursor.Advance(kStart + 23s, kUnknown);
    EXPECT_EQ(cursor.Horizon(), 5);
    EXPECT_EQ(cursor.Late(), (std::vector<std::int64_t>{1, 4}));
}

// A commit slower than the patience (a checkpoint stall, a synchronous standby) is reported once
// when its number appears, however long after the horizon passed it.
TEST(ChangeCursor, ReportsALateNumberOnceWhenItAppears) {
    changeCursor cursor = newCursor();
    EXPECT_EQ(taken(cursor, {2, 3}), (std::vector<std::int64_t>{2, 3}));
    cursor.Advance(kStart, kUnknown);
    cursor.Advance(kStart + 11s, changeCursor::transactions{100, 120});
    EXPECT_EQ(cursor.Horizon(), 3);
    EXPECT_FALSE(cursor.Settle(kStart + 40s, changeCursor::transactions{110, 125}));
    EXPECT_EQ(cursor.Late(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(taken(cursor, {1, 2, 3, 4}), (std::vector<std::int64_t>{1, 4}));
    EXPECT_EQ(cursor.Late(), (std::vector<std::int64_t>{}));
    EXPECT_EQ(taken(cursor, {1}), (std::vector<std::int64_t>{}));
}

// Once every transaction that was running when a number went late has ended, a number the rows
// read after that did not hold never comes (its statement failed or was rolled back): it is
// dropped without refreshing anything. Without the transactions, only the late limit ends the
// wait, and then what the number held is not known.
TEST(ChangeCursor, DropsALateNumberWhoseTransactionsEnded) {
    struct {
        const char* name;
        std::optional<changeCursor::transactions> whenLate;
        std::optional<changeCursor::transactions> atSettle;
        changeCursor::clock::duration settleAt;
        bool missed;
        std::vector<std::int64_t> late;
    } const cases[] = {
        {"still running",
         changeCursor::transactions{100, 120},
         changeCursor::transactions{119, 130},
         30s,
         false,
         {1}},
        {"all ended",
         changeCursor::transactions{100, 120},
         changeCursor::transactions{120, 130},
         30s,
         false,
         {}},
        {"ended, read unknown now",
         changeCursor::transactions{100, 120},
         kUnknown,
         30s,
         false,
         {1}},
        {"unknown when late", kUnknown, changeCursor::transactions{500, 600}, 30s, false, {1}},
        {"unknown beyond the limit", kUnknown, kUnknown, 72s, true, {}},
        {"running beyond the limit",
         changeCursor::transactions{100, 120},
         changeCursor::transactions{119, 130},
         72s,
         true,
         {}},
        {"ended beyond the limit",
         changeCursor::transactions{100, 120},
         changeCursor::transactions{121, 130},
         72s,
         false,
         {}},
    };
    for (const auto& c : cases) {
        changeCursor cursor = newCursor();
        taken(cursor, {2});
        cursor.Advance(kStart, kUnknown);
        cursor.Advance(kStart + 11s, c.whenLate);
        EXPECT_EQ(cursor.Settle(kStart + c.settleAt, c.atSettle), c.missed) << c.name;
        EXPECT_EQ(cursor.Late(), c.late) << c.name;
        EXPECT_EQ(cursor.Horizon(), 2) << c.name;
    }
}

// At most kLateKept numbers are late; a gap that does not fit is passed as missed, so that
// everything is refreshed, and the horizon moves on all the same.
TEST(ChangeCursor, AGapTooLargeToKeepLateIsMissed) {
    changeCursor cursor = newCursor();
    taken(cursor, {6, 20});
    cursor.Advance(kStart, kUnknown);
    EXPECT_FALSE(cursor.Advance(kStart + 11s, kUnknown));
    EXPECT_EQ(cursor.Late().size(), 5U);
    EXPECT_EQ(cursor.Horizon(), 6);
    cursor.Advance(kStart + 12s, kUnknown);
    EXPECT_TRUE(cursor.Advance(kStart + 23s, kUnknown));
    EXPECT_EQ(cursor.Horizon(), 20);
    EXPECT_EQ(cursor.Late().size(), 5U);
    EXPECT_TRUE(cursor.Waiting());
    EXPECT_EQ(taken(cursor, {3, 9}), (std::vector<std::int64_t>{3}));
}

// Rows up to a pruned end are gone: the horizon moves there at once, a gap before it is no longer
// waited for, and the handled numbers beyond it are not reported again.
TEST(ChangeCursor, PassMovesTheHorizonOverPrunedNumbers) {
    changeCursor cursor = newCursor();
    EXPECT_EQ(taken(cursor, {2, 7, 9}), (std::vector<std::int64_t>{2, 7, 9}));
    cursor.Advance(kStart, kUnknown);
    cursor.Pass(7);
    EXPECT_EQ(cursor.Horizon(), 7);
    EXPECT_EQ(taken(cursor, {6, 8, 9}), (std::vector<std::int64_t>{8}));
    cursor.Advance(kStart, kUnknown);
    EXPECT_EQ(cursor.Horizon(), 9);
    cursor.Pass(3);
    EXPECT_EQ(cursor.Horizon(), 9);
}

TEST(ChangeCursor, PassDropsTheLateNumbersUpToThePrunedEnd) {
    changeCursor cursor = newCursor();
    taken(cursor, {2, 5});
    cursor.Advance(kStart, kUnknown);
    cursor.Advance(kStart + 11s, kUnknown);
    cursor.Advance(kStart + 22s, kUnknown);
    EXPECT_EQ(cursor.Late(), (std::vector<std::int64_t>{1, 3, 4}));
    cursor.Pass(6);
    EXPECT_EQ(cursor.Horizon(), 6);
    EXPECT_EQ(cursor.Late(), (std::vector<std::int64_t>{}));
    EXPECT_EQ(taken(cursor, {3}), (std::vector<std::int64_t>{}));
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
