/*
 * Checks how a btree lists its keys page by page through a name index, how it reports a key's
 * revision history, and how conditional inserts and deletes decide on the newest revision. The
 * fixture switches the index on while its tree is empty; the two larger paging tests use a tree of
 * their own and switch it on between two loads, so both ways into the index are covered. ListKeys
 * returns the keys and a More flag, and the last name of one page is passed back to get the next.
 * Conditions receive the newest revision's stamp, if there is one, and answer with an error to
 * refuse.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tests/bTreeHandling/treeTest.hpp"

namespace {

using treeTest::Document;
using treeTest::Key;
using treeTest::Revision;

using listing = std::vector<std::pair<std::string, std::size_t>>;

// Keeps the page's order and copies the names into strings, so comparing the result with a literal
// checks order, names and revision counts at once.
listing namesOf(const bTreeHandling::keyPage& page) {
    listing names;
    for (const auto& key : page.Keys) {
        names.emplace_back(std::string(key.KeyName), key.Revisions);
    }
    return names;
}

class ListingTest : public storeTest::StoreDirTest {
  protected:
    void SetUp() override {
        StoreDirTest::SetUp();
        // Needed before any listing: without the index ListKeys returns no keys, even for a filled
        // tree.
        tree_.EnableNameIndex();
    }

    // Nodes linked in an order unrelated to their names, with IDs unrelated to them as well.
    void load(bTreeHandling::btree& tree, const std::vector<std::pair<std::string, int>>& keys) {
        for (const auto& [name, revisions] : keys) {
            // Starting from 1000 the IDs run 7000, 49000, 42991 and so on. The state lives in the
            // fixture, so a second load continues the sequence instead of reusing the first load's
            // IDs.
            id_ = id_ * 7 % 100003;
            // The document holds as many "{}" revisions as requested, which is the count the
            // listing must report; 0 would give an empty list.
            tree.InsertContainer(bTreeHandling::CreateContainerFromSource(
                Document(id_, name, std::vector<std::string>(revisions, "{}"))));
        }
    }
    void load(const std::vector<std::pair<std::string, int>>& keys) { load(tree_, keys); }

    bTreeHandling::btree tree_;
    std::int64_t id_ = 1000;
};

// Names of nodes linked before the index was switched on, sorted in bulk, and of nodes linked
// later, added one by one, come out in one order.
TEST_F(ListingTest, PagesFollowByteOrderPrefixAndAfter) {
    bTreeHandling::btree tree;
    load(tree, {{"b", 1},
                {"\xc3\xa9t\xc3\xa9", 2},
                {"a/2", 3},
                {"A", 1},
                {"System_Name_12345", 1},
                {"System_Name_12344", 1}});
    // Six nodes are linked by now, yet nothing is listed, because the index is still off.
    EXPECT_TRUE(tree.ListKeys("", std::nullopt, 10).Keys.empty());
    // Has to pick up the six nodes already linked; the load after it adds six more to the same
    // index.
    tree.EnableNameIndex();
    load(tree, {{"a", 2}, {"a/10", 1}, {"ab", 1}, {"~", 1}, {"a/1", 4}, {"System_Name_123445", 1}});
    struct testCase {
        std::string prefix;
        // An exclusive lower bound that need not be an existing key; nullopt starts at the first
        // name with the prefix.
        std::optional<std::string> after;
        std::size_t limit;
        listing keys;
        // True only if further matching keys remain beyond the limit, not merely because the page
        // is full.
        bool more;
    };
    // Names compare as unsigned bytes: "A" precedes "a", "a/10" falls between "a/1" and "a/2", and
    // the name starting with byte 0xc3 follows "~" (0x7e). Prefix "a/" with limit 3 fills the page
    // exactly and still reports no more. With that prefix, an after of "Z" sorts before the whole
    // range and skips nothing, while "b" sorts behind it and leaves nothing.
    const std::vector<testCase> cases = {
        {"",
         std::nullopt,
         100,
         {{"A", 1},
          {"System_Name_12344", 1},
          {"System_Name_123445", 1},
          {"System_Name_12345", 1},
          {"a", 2},
          {"a/1", 4},
          {"a/10", 1},
          {"a/2", 3},
          {"ab", 1},
          {"b", 1},
          {"~", 1},
          {"\xc3\xa9t\xc3\xa9", 2}},
         false},
        {"", std::nullopt, 2, {{"A", 1}, {"System_Name_12344", 1}}, true},
        {"System_Name_1234",
         "System_Name_12344",
         100,
         {{"System_Name_123445", 1}, {"System_Name_12345", 1}},
         false},
        {"", "a", 2, {{"a/1", 4}, {"a/10", 1}}, true},
        {"",
         "a/0",
         100,
         {{"a/1", 4},
          {"a/10", 1},
          {"a/2", 3},
          {"ab", 1},
          {"b", 1},
          {"~", 1},
          {"\xc3\xa9t\xc3\xa9", 2}},
         false},
        {"a/", std::nullopt, 100, {{"a/1", 4}, {"a/10", 1}, {"a/2", 3}}, false},
        {"a/", std::nullopt, 3, {{"a/1", 4}, {"a/10", 1}, {"a/2", 3}}, false},
        {"a/", "a/1", 1, {{"a/10", 1}}, true},
        {"a/", "Z", 1, {{"a/1", 4}}, true},
        {"a/", "a/2", 100, {}, false},
        {"a/", "b", 100, {}, false},
        {"\xc3", std::nullopt, 100, {{"\xc3\xa9t\xc3\xa9", 2}}, false},
        {"c", std::nullopt, 100, {}, false},
        {"", "\xff", 100, {}, false},
    };
    for (const auto& c : cases) {
        const auto page = tree.ListKeys(c.prefix, c.after, c.limit);
        EXPECT_EQ(namesOf(page), c.keys) << c.prefix << " after " << c.after.value_or("-");
        EXPECT_EQ(page.More, c.more) << c.prefix << " after " << c.after.value_or("-");
    }
}

TEST_F(ListingTest, EmptyTreeListsNothing) {
    const auto page = tree_.ListKeys("", std::nullopt, 10);
    EXPECT_TRUE(page.Keys.empty());
    EXPECT_FALSE(page.More);
}

TEST_F(ListingTest, ClearedAndEmptyKeysAreListedWithZero) {
    // An empty array and a null container both have to count as zero revisions and still be
    // listed.
    tree_.InsertContainer(bTreeHandling::CreateContainerFromSource(
        R"({"node_id":5,"orig_key_name":"empty","data_container":[]})"));
    tree_.InsertContainer(bTreeHandling::CreateContainerFromSource(
        R"({"node_id":6,"orig_key_name":"absent","data_container":null})"));
    treeTest::CapturedLog([&] {
        // Two revisions go in before the clear, so the expected 0 shows that the count in the
        // listing follows a delete and is not left at 2.
        ASSERT_FALSE(tree_.Insert(Key("cleared"), Revision("{}")).second);
        ASSERT_FALSE(tree_.Insert(Key("cleared"), Revision("{}")).second);
        ASSERT_FALSE(tree_.Insert(Key("kept"), Revision("{}")).second);
        ASSERT_FALSE(tree_.Del(Key("cleared")));
    });
    EXPECT_EQ(namesOf(tree_.ListKeys("", std::nullopt, 10)),
              (listing{{"absent", 0}, {"cleared", 0}, {"empty", 0}, {"kept", 1}}));
}

// Pages through keys sorted in bulk and keys added one by one, interleaved in name order.
TEST_F(ListingTest, ManyKeysPageWithoutGapOrDuplicate) {
    std::vector<std::pair<std::string, int>> before;
    std::vector<std::pair<std::string, int>> after_;
    for (int i = 0; i < 5000; ++i) {
        // 7919 shares no factor with 5000, so each number from 0 to 4999 appears exactly once, in
        // scattered order: 0, 2919, 838 and so on. The product stays below 40 million and fits an
        // int.
        const int number = (i * 7919) % 5000;
        (number % 3 == 0 ? after_ : before).emplace_back(fmt::format("k{:05}", number), 1);
    }
    bTreeHandling::btree tree;
    load(tree, before);
    tree.EnableNameIndex();
    load(tree, after_);
    std::vector<std::string> seen;
    std::optional<std::string> after;
    for (;;) {
        // 5000 is not a multiple of 333: fifteen full pages give 4995 keys and a sixteenth brings
        // the last 5, so the end of a short page is covered too.
        const auto page = tree.ListKeys("k", after, 333);
        for (const auto& key : page.Keys) {
            seen.emplace_back(key.KeyName);
        }
        if (!page.More) {
            break;
        }
        // The bound is exclusive, so resuming from the last name seen neither repeats that key nor
        // skips the one behind it.
        after = seen.back();
    }
    // Asserted rather than expected, because the loop below indexes seen up to 4999.
    ASSERT_EQ(seen.size(), 5000u);
    for (int i = 0; i < 5000; ++i) {
        EXPECT_EQ(seen[i], fmt::format("k{:05}", i));
    }
}

TEST_F(ListingTest, HistoryListsNumbersMetadataAndSizes) {
    treeTest::CapturedLog([&] {
        ASSERT_FALSE(tree_.Insert(Key("h"), Revision(R"({"a":1})", "127.0.0.1:5000")).second);
        ASSERT_FALSE(tree_.Insert(Key("h"), Revision("null", "[::1]:6000")).second);
    });
    const auto history = tree_.Get(Key("h"))->History();
    ASSERT_EQ(history.Count(), 2u);
    const auto first = history.At(0);
    EXPECT_EQ(first.RevNbr, 0);
    // Metadata comes back as raw JSON strings, so the surrounding quotes are part of the value.
    EXPECT_EQ(first.CreatedAt, "\"1970-01-01T01:00:00.3889558+01:00\"");
    EXPECT_EQ(first.RemoteAddr, "\"127.0.0.1:5000\"");
    // Size counts the bytes of the revision's content alone, without metadata: {"a":1} is 7, and
    // the null below is 4.
    EXPECT_EQ(first.Size, 7u);
    const auto second = history.At(1);
    EXPECT_EQ(second.RevNbr, 1);
    EXPECT_EQ(second.RemoteAddr, "\"[::1]:6000\"");
    EXPECT_EQ(second.Size, 4u);

    // A null meta_header must give empty metadata fields, not the text "null". The key is built
    // with ID 9 to match the node_id in this document.
    tree_.InsertContainer(bTreeHandling::CreateContainerFromSource(
        R"({"node_id":9,"orig_key_name":"bare","data_container":[{"rev_nbr":0,"meta_header":null,"data":{}}]})"));
    const auto bare = tree_.Get(treeTest::fixedKey(9, "bare"))->History().At(0);
    EXPECT_TRUE(bare.CreatedAt.empty());
    EXPECT_TRUE(bare.RemoteAddr.empty());
    EXPECT_EQ(bare.Size, 2u);
}

// The condition sees the newest revision under the node's lock; a refusal stores nothing and
// does not create the node of a new key.
TEST_F(ListingTest, ConditionalInsertAndDelete) {
    std::vector<std::int64_t> seen;
    // Builds a condition that accepts only if the newest revision is at the wanted position, with
    // -1 standing for no revision. It records what it saw before deciding, so refused calls show
    // up in seen as well.
    const auto onlyAt = [&seen](std::int64_t wanted) {
        return [&seen, wanted](const auto& stamp) -> platform::Error {
            const std::int64_t newest = stamp ? stamp->Position : -1;
            seen.push_back(newest);
            if (newest == wanted) {
                return std::nullopt;
            }
            return "refused";
        };
    };
    treeTest::CapturedLog([&] {
        auto outcome = tree_.InsertIf(Key("c"), Revision("{}"), onlyAt(0));
        EXPECT_TRUE(outcome.Refused);
        EXPECT_EQ(outcome.Error, "refused");
        EXPECT_TRUE(tree_.Member(Key("c")));

        outcome = tree_.InsertIf(Key("c"), Revision("{}"), onlyAt(-1));
        EXPECT_FALSE(outcome.Error);
        EXPECT_EQ(outcome.RevNbr, 0);
        outcome = tree_.InsertIf(Key("c"), Revision("{}"), onlyAt(0));
        EXPECT_EQ(outcome.RevNbr, 1);
        // The newest revision is 1 by now, so the condition that passed one call earlier is
        // refused.
        outcome = tree_.InsertIf(Key("c"), Revision("{}"), onlyAt(0));
        EXPECT_TRUE(outcome.Refused);

        outcome = tree_.DelIf(Key("c"), onlyAt(0));
        EXPECT_TRUE(outcome.Refused);
        EXPECT_EQ(tree_.Get(Key("c"))->History().Count(), 2u);
        outcome = tree_.DelIf(Key("c"), onlyAt(1));
        EXPECT_FALSE(outcome.Error);
        EXPECT_EQ(tree_.Get(Key("c"))->History().Count(), 0u);
        // The condition accepts the emptied key, and the delete then fails by itself: Error is set
        // while Refused stays false, so callers can tell the two apart.
        outcome = tree_.DelIf(Key("c"), onlyAt(-1));
        EXPECT_FALSE(outcome.Refused);
        EXPECT_EQ(outcome.Error,
                  "The container with the key \"c\" is empty, there is nothing to delete in it");
    });
    // Seven calls leave eight entries: the first two, on a key without a node, account for three
    // of the -1 values. A condition may therefore run more than once per call and must tolerate
    // that.
    EXPECT_EQ(seen, (std::vector<std::int64_t>{-1, -1, -1, 0, 1, 1, 1, -1}));
    EXPECT_EQ(readFile(pathOf(Key("c").GetNodeID())), "");
}

// A clear numbers the key's revisions from 0 again: the stamp of the revision 0 stored after it
// differs from the one handed out before, and a condition on the old one is refused. The stamp
// comes from what is stored, so the node read back from its file has the same one.
TEST_F(ListingTest, StampsTellRevisionsAcrossAClear) {
    // Passing nullopt selects the newest revision.
    const auto stampOf = [this](const std::string& name) {
        return tree_.Get(Key(name))->GetModelOrDefault(std::nullopt).first.Stamp();
    };
    // Address and content are the same each time and only the nanoseconds vary, so a differing
    // digest must come from the creation time.
    const auto revisionAt = [](std::int32_t nanos) {
        return bTreeHandling::NewDataModel(
            bTreeHandling::MetaData{"10.0.0.1:4242", platform::text::Time{0, nanos, 60}},
            R"({"a":1})");
    };
    treeTest::CapturedLog([&] {
        ASSERT_FALSE(tree_.Insert(Key("s"), revisionAt(1)).second);
        const bTreeHandling::revisionStamp before = stampOf("s");
        EXPECT_EQ(before.Position, 0);
        EXPECT_EQ(before.Digest.size(), 16u);
        EXPECT_EQ(before.Digest.find_first_not_of("0123456789abcdef"), std::string::npos);
        ASSERT_FALSE(tree_.Del(Key("s")));
        ASSERT_FALSE(tree_.Insert(Key("s"), revisionAt(2)).second);
        const bTreeHandling::revisionStamp after = stampOf("s");
        EXPECT_EQ(after.Position, 0);
        EXPECT_NE(after.Digest, before.Digest);

        // Compares position and digest together; the position alone would accept the new revision
        // 0 in place of the old one. The wanted stamp is captured by value, so the condition does
        // not depend on the caller's object.
        const auto sameAs = [](const bTreeHandling::revisionStamp& wanted) {
            return [wanted](const std::optional<bTreeHandling::revisionStamp>& newest) {
                return newest && newest->Position == wanted.Position &&
                               newest->Digest == wanted.Digest
                           ? platform::Error()
                           : platform::Error("moved");
            };
        };
        EXPECT_TRUE(tree_.InsertIf(Key("s"), revisionAt(3), sameAs(before)).Refused);
        EXPECT_TRUE(tree_.DelIf(Key("s"), sameAs(before)).Refused);
        // One revision left shows that neither refused call appended or cleared anything.
        EXPECT_EQ(tree_.Get(Key("s"))->History().Count(), 1u);

        // Builds a second node from the file's text, independent of the one in the tree, so equal
        // stamps cannot come from shared memory.
        const auto reread =
            bTreeHandling::CreateContainerFromSource(readFile(pathOf(Key("s").GetNodeID())));
        const auto stored = reread->GetModelOrDefault(std::nullopt).first.Stamp();
        EXPECT_EQ(std::make_pair(stored.Position, stored.Digest),
                  std::make_pair(after.Position, after.Digest));
        EXPECT_FALSE(tree_.InsertIf(Key("s"), revisionAt(3), sameAs(after)).Error);
    });
}

}  // namespace
