#include "tessaran_utils/bTreeHandling/journalReplay.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/bTreeHandling/treeTest.hpp"

namespace {

using serdeHandling::journalRecord;

constexpr std::int64_t kId = 500;

// The value is separate from the number so that a redone revision can be told from the first
// attempt: number 4 with value 40 replaces number 4 with value 4.
std::string revisionObject(std::int64_t revNbr, int value) {
    return fmt::format(R"({{"rev_nbr":{},"meta_header":{{"remote_addr":"0.0.0.0:65535",)"
                       R"("created_at":"1970-01-01T00:00:00.3889558+01:00"}},"data":{{"v":{}}}}})",
                       revNbr, value);
}

// The leading flag is false for an append; a clear sets it to true and carries no revision text.
journalRecord append(std::int64_t revNbr, int value, std::int64_t id = kId) {
    return {false, id, revNbr, "key", revisionObject(revNbr, value)};
}

class JournalReplay : public ::testing::Test {
  protected:
    void SetUp() override {
        tree_.InsertContainer(bTreeHandling::CreateContainerFromSource(
            treeTest::Document(kId, "key", {R"({"v":0})", R"({"v":1})", R"({"v":2})"})));
    }
    // The values of the node's revisions as its file would now hold them; "absent" for none.
    std::string apply(const journalRecord& record) {
        auto [state, unfit] = replay_.Apply(record);
        if (unfit) {
            return "unfit: " + *unfit;
        }
        const auto document = state->Document();
        if (!document) {
            return "absent";
        }
        std::string values;
        const auto node = bTreeHandling::CreateContainerFromSource(*document);
        // Has no upper bound of its own: the first position past the last revision gives an error,
        // which ends the loop.
        for (std::int64_t i = 0;; ++i) {
            const auto [model, error] = node->GetModelOrDefault(i);
            if (error) {
                return values;
            }
            values += std::string(model.Data()) + ";";
        }
    }

    bTreeHandling::btree tree_;
    // Declared after `tree_` because it is constructed from it, and members are initialized in the
    // order of their declaration.
    bTreeHandling::journalReplay replay_{tree_};
};

TEST_F(JournalReplay, PassesOverWhatTheFileHoldsAppendsTheRestAndRefusesAGap) {
    const std::string fromFile = R"({"v":0};{"v":1};{"v":2};)";
    EXPECT_EQ(apply(append(1, 1)), fromFile);
    EXPECT_EQ(apply(append(2, 2)), fromFile);
    EXPECT_EQ(apply(append(3, 3)), fromFile + R"({"v":3};)");
    EXPECT_EQ(apply(append(4, 4)), fromFile + R"({"v":3};{"v":4};)");
    EXPECT_EQ(apply(append(6, 6)), "unfit: revision 6 of node 500 follows 5 revisions");
}

// A failed sync ends the process, so no number is written twice: a repeat of a number that came
// from the journal is damage, not a redone write.
TEST_F(JournalReplay, ARepeatOfANumberFromTheJournalDoesNotFit) {
    const std::string fromFile = R"({"v":0};{"v":1};{"v":2};)";
    EXPECT_EQ(apply(append(3, 3)), fromFile + R"({"v":3};)");
    EXPECT_EQ(apply(append(4, 4)), fromFile + R"({"v":3};{"v":4};)");
    EXPECT_EQ(apply(append(4, 40)), "unfit: revision 4 of node 500 follows 5 revisions");
    EXPECT_EQ(apply(append(3, 30)), "unfit: revision 3 of node 500 follows 5 revisions");
    EXPECT_EQ(apply(append(5, 5)), fromFile + R"({"v":3};{"v":4};{"v":5};)");
}

TEST_F(JournalReplay, AfterAClearNothingOfTheFileCounts) {
    EXPECT_EQ(apply({true, kId, 0, "key", ""}), "absent");
    EXPECT_EQ(apply(append(0, 10)), R"({"v":10};)");
    EXPECT_EQ(apply(append(1, 11)), R"({"v":10};{"v":11};)");
    EXPECT_EQ(apply(append(1, 12)), "unfit: revision 1 of node 500 follows 2 revisions");
}

TEST_F(JournalReplay, ANodeMissingFromTheFilesIsCreatedUnderTheRecordedName) {
    EXPECT_EQ(apply(append(0, 1, 77)), R"({"v":1};)");
    // The node is found by its ID alone: the name asked for differs from the recorded one, which
    // the node keeps.
    const auto* node = tree_.Get(treeTest::fixedKey(77, "asked"));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetOrigKeyName(), "key");
    EXPECT_EQ(apply(append(2, 1, 78)), "unfit: revision 2 of node 78 follows 0 revisions");
    // Text that cannot be decoded comes back as an unfit record carrying the decoder's message.
    EXPECT_EQ(apply({false, 79, 0, "key", "{not json"}).rfind("unfit: Apparently", 0), 0u);
}

// Without sync the replay drops a record that does not fit (its node file older than the records
// that survived, a lost clear) and goes on: a record that does not fit changes nothing.
TEST_F(JournalReplay, ARecordThatDoesNotFitChangesNothing) {
    const std::string fromFile = R"({"v":0};{"v":1};{"v":2};)";
    EXPECT_EQ(apply(append(5, 5)), "unfit: revision 5 of node 500 follows 3 revisions");
    EXPECT_EQ(apply(append(1, 1)), fromFile);
    EXPECT_EQ(apply(append(3, 3)), fromFile + R"({"v":3};)");
    EXPECT_EQ(apply(append(6, 1, 80)), "unfit: revision 6 of node 80 follows 0 revisions");
    EXPECT_EQ(apply({true, 80, 0, "key", ""}), "absent");
    EXPECT_EQ(apply(append(0, 8, 80)), R"({"v":8};)");
}

journalRecord compaction(std::int64_t before) {
    journalRecord record{false, kId, before, "key", ""};
    record.compact = true;
    return record;
}

// A compaction drops the revisions before its number; the numbers go on after the kept ones.
TEST_F(JournalReplay, ACompactionDropsTheRevisionsBeforeItsNumber) {
    EXPECT_EQ(apply(compaction(2)), R"({"v":2};)");
    EXPECT_EQ(apply(compaction(1)), R"({"v":2};)");
    EXPECT_EQ(apply(append(2, 2)), R"({"v":2};)");
    EXPECT_EQ(apply(append(3, 3)), R"({"v":2};{"v":3};)");
    EXPECT_EQ(apply(compaction(4)),
              "unfit: a compaction before revision 4 of node 500 that holds revisions up to 3");
    EXPECT_EQ(apply({true, kId, 0, "key", ""}), "absent");
    EXPECT_EQ(apply(compaction(0)),
              "unfit: a compaction before revision 0 of node 500 that holds revisions up to -1");
}

}  // namespace
