// Compaction: dropped revisions, kept numbers, the node file and its reading back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/bTreeHandling/compaction.hpp"
#include "tests/bTreeHandling/treeTest.hpp"

namespace {

using bTreeHandling::revisionState;
using treeTest::Key;
using treeTest::Revision;

// Compacts one key and checks the numbers that remain in memory, in the node file and after
// reading that file back. Appended values count up through next_, so until the key is cleared a
// revision's value equals its number: append(5) stores v 0 to 4 as revisions 0 to 4.
class CompactionTest : public storeTest::StoreDirTest {
  protected:
    void TearDown() override {
        // The options are set by a free function and not on a tree, so without this reset they
        // would carry over into the next test.
        bTreeHandling::UseCompactionOptions({});
        StoreDirTest::TearDown();
    }
    void append(int count) {
        for (int i = 0; i < count; ++i) {
            // A failed ASSERT in a helper returns from the helper only; the calling test goes on.
            ASSERT_FALSE(tree_.Insert(key_, Revision(fmt::format("{{\"v\":{}}}", next_++))).second);
        }
    }
    const bTreeHandling::IHandelWithNodes& node() { return *tree_.Get(key_); }
    // The revision numbers the node file holds, as rev_nbr members.
    std::vector<std::int64_t> fileNumbers() {
        const std::string document = readFile(pathOf(key_.GetNodeID()));
        std::vector<std::int64_t> numbers;
        for (std::size_t at = document.find("\"rev_nbr\":"); at != std::string::npos;
             at = document.find("\"rev_nbr\":", at + 1)) {
            // The searched text is 10 characters long, so the number starts at at + 10; stoll
            // stops at the first character that is no digit.
            numbers.push_back(std::stoll(document.substr(at + 10)));
        }
        return numbers;
    }

    keyNameHandling::keyContext key_ = Key("k");
    bTreeHandling::btree tree_;
    int next_ = 0;
};

TEST_F(CompactionTest, DropsRevisionsBeforeTheNumberAndKeepsCounting) {
    append(5);
    // Of revisions 0 to 4 those before 3 go. The kept ones are not renumbered.
    const auto outcome = tree_.Compact(key_, 3);
    ASSERT_FALSE(outcome.Error) << *outcome.Error;
    EXPECT_EQ(outcome.First, 3);
    EXPECT_EQ(fileNumbers(), (std::vector<std::int64_t>{3, 4}));
    struct row {
        std::optional<std::int64_t> revNbr;
        revisionState state;
        std::string data;
    };
    // Numbers below the first kept one are told apart from numbers that never existed: 2 was
    // dropped, while 5 and -1 are out of range. No number asks for the newest, 4.
    for (const row& r : std::vector<row>{{0, revisionState::kCompacted, ""},
                                         {2, revisionState::kCompacted, ""},
                                         {3, revisionState::kFound, R"({"v":3})"},
                                         {std::nullopt, revisionState::kFound, R"({"v":4})"},
                                         {5, revisionState::kBeyond, ""},
                                         {-1, revisionState::kBeyond, ""}}) {
        const auto read = node().ReadRevision(r.revNbr);
        // The label for a missing number is -99 because -1 is itself one of the rows.
        EXPECT_EQ(read.State, r.state) << r.revNbr.value_or(-99);
        EXPECT_EQ(read.First, 3);
        EXPECT_EQ(read.Newest, 4);
        if (r.state == revisionState::kFound) {
            EXPECT_EQ(read.Revision.Data(), r.data);
            EXPECT_EQ(read.Revision.Stamp().Position, r.revNbr.value_or(4));
        }
    }
    EXPECT_EQ(node().GetModelOrDefault(2).second.value_or(""),
              "Can not find the revision number - Valid range for this key -> 3 - 4");
    EXPECT_EQ(node().GetModelOrDefault(4).first.Data(), R"({"v":4})");
    // The next number follows the newest, 4, and not the count of kept revisions, which would give
    // 2.
    const auto [revNbr, error] = tree_.Insert(key_, Revision(R"({"v":5})"));
    EXPECT_EQ(revNbr, 5);
    EXPECT_EQ(fileNumbers(), (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(node().History().First(), 3);
    // At takes a position among the kept revisions, so position 0 holds number 3.
    EXPECT_EQ(node().History().At(0).RevNbr, 3);
}

TEST_F(CompactionTest, RefusesBeyondTheNewestAndAKeyWithoutRevisions) {
    EXPECT_TRUE(tree_.Compact(key_, 0).Missing);
    append(3);
    // The newest of three revisions is 2, so dropping all before 3 would leave the key empty, and
    // that is refused. Dropping before 0 removes nothing and still succeeds.
    const auto beyond = tree_.Compact(key_, 3);
    EXPECT_TRUE(beyond.Beyond);
    EXPECT_EQ(beyond.Error.value_or(""),
              "Revisions can be dropped up to the newest one only -> (Newest: 2)");
    const auto nothing = tree_.Compact(key_, 0);
    EXPECT_FALSE(nothing.Error);
    EXPECT_EQ(nothing.First, 0);
    ASSERT_FALSE(tree_.Del(key_));
    EXPECT_TRUE(tree_.Compact(key_, 0).Missing);
}

// A compacted node file read back keeps its numbers only while compaction is in use; without
// it a file's numbers are not consulted, positions are.
TEST_F(CompactionTest, AFileReadBackKeepsItsNumbersWhileCompactionIsInUse) {
    append(4);
    ASSERT_FALSE(tree_.Compact(key_, 2).Error);
    const std::string document = readFile(pathOf(key_.GetNodeID()));
    for (const bool inUse : {true, false}) {
        // The option has to be set before the file is read. The file holds numbers 2 and 3: in
        // use, 2 is found and the next is 4; otherwise they count as positions 0 and 1, so 2 is
        // beyond and also the next number.
        bTreeHandling::UseCompactionOptions({0, inUse});
        bTreeHandling::btree loaded;
        loaded.InsertContainer(bTreeHandling::CreateContainerFromSource(document));
        const auto read = loaded.Get(key_)->ReadRevision(2);
        EXPECT_EQ(read.State, inUse ? revisionState::kFound : revisionState::kBeyond);
        EXPECT_EQ(read.First, inUse ? 2 : 0);
        EXPECT_EQ(loaded.Insert(key_, Revision("{}")).first, inUse ? 4 : 2);
    }
}

TEST_F(CompactionTest, RevisionsKeepCompactsAsTheKeyGrows) {
    // Seven appends make revisions 0 to 6, and the limit of 3 leaves 4, 5 and 6.
    bTreeHandling::UseCompactionOptions({3, true});
    append(7);
    EXPECT_EQ(fileNumbers(), (std::vector<std::int64_t>{4, 5, 6}));
    EXPECT_EQ(node().ReadRevision(3).State, revisionState::kCompacted);
    EXPECT_EQ(node().ReadRevision(std::nullopt).Revision.Data(), R"({"v":6})");
    // A clear starts the numbering again at 0, and two revisions stay below the limit, so none is
    // dropped.
    ASSERT_FALSE(tree_.Del(key_));
    append(2);
    EXPECT_EQ(fileNumbers(), (std::vector<std::int64_t>{0, 1}));
}

}  // namespace
