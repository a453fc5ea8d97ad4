// Batches of the tree over the storage directory without the journal: all or none, in memory
// and in the node files, and never more than node files at rest.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaran_utils/bTreeHandling/batch.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/bTreeHandling/journalReplay.hpp"
#include "tessaran_utils/serdeHandling/journal.hpp"
#include "tests/bTreeHandling/treeTest.hpp"

namespace {

using bTreeHandling::batchOperation;
using bTreeHandling::batchStatus;
using treeTest::Revision;

// Refuses unless the key's newest revision has the number (-1: the key has none).
bTreeHandling::revisionCondition newestIs(std::int64_t revNbr) {
    // The lambda copies the number, so the condition can outlive this call. It returns nothing to
    // accept and a text to refuse: newestIs(0) on a key without revisions sees -1 and answers
    // "newest is -1".
    return [revNbr](const std::optional<bTreeHandling::revisionStamp>& newest) -> platform::Error {
        const std::int64_t seen = newest ? newest->Position : -1;
        if (seen == revNbr) {
            return std::nullopt;
        }
        return fmt::format("newest is {}", seen);
    };
}

// Runs batches against one tree over a store directory and reads the outcome back from memory and
// from the node files. Operations point at the fixture's keys, which therefore have to outlive
// each ApplyBatch call.
class BatchTest : public storeTest::StoreDirTest {
  protected:
    batchOperation put(const keyNameHandling::IHandelWithIds& key, const std::string& body,
                       std::optional<bTreeHandling::revisionCondition> condition = std::nullopt) {
        // The operation holds the address of the key, not a copy, so a temporary key must not be
        // passed beyond the full expression that uses it.
        return {&key, false, Revision(body), std::move(condition)};
    }
    batchOperation clear(const keyNameHandling::IHandelWithIds& key) {
        return {&key, true, {}, std::nullopt};
    }
    // The newest content of the key, "cleared" when it has none.
    std::string newest(const keyNameHandling::IHandelWithIds& key) {
        // A cleared key keeps its node in the tree, so "missing" (no node at all) and "cleared" (a
        // node without revisions) are different outcomes.
        const auto* node = tree_.Get(key);
        if (node == nullptr) {
            return "missing";
        }
        const auto [model, error] = node->GetModelOrDefault(std::nullopt);
        return error ? "cleared" : std::string(model.Data());
    }
    std::string stored(const keyNameHandling::IHandelWithIds& key) {
        const std::string path = pathOf(key.GetNodeID());
        // An absent file gets a text of its own, so a test can compare it like any content.
        return std::filesystem::exists(path) ? readFile(path) : "no file";
    }

    treeTest::fixedKey a_{10, "a"};
    treeTest::fixedKey b_{20, "b"};
    treeTest::fixedKey c_{30, "c"};
    bTreeHandling::btree tree_;
};

TEST_F(BatchTest, ACommittedBatchStoresEveryOperationAndLeavesOnlyNodeFiles) {
    ASSERT_FALSE(tree_.Insert(b_, Revision(R"({"b":0})")).second);
    ASSERT_FALSE(tree_.Insert(c_, Revision(R"({"c":0})")).second);
    // The conditions hold because a has no revision yet (-1) while b is at revision 0. The clear
    // needs c to hold a revision, which the insert above provides.
    const auto outcome = tree_.ApplyBatch(
        {put(a_, R"({"a":1})", newestIs(-1)), put(b_, R"({"b":1})", newestIs(0)), clear(c_)});
    ASSERT_EQ(outcome.Status, batchStatus::kCommitted) << *outcome.Error;
    // The numbers come in the order of the operations: 0 for the first revision of a, 1 for the
    // second of b, and -1 for the clear, which makes no revision.
    EXPECT_EQ(outcome.RevNbrs, (std::vector<std::int64_t>{0, 1, -1}));
    EXPECT_EQ(newest(a_), R"({"a":1})");
    EXPECT_EQ(newest(b_), R"({"b":1})");
    EXPECT_EQ(newest(c_), "cleared");
    EXPECT_EQ(stored(c_), "no file");
    // The file must match what the node in memory encodes, byte for byte. The cast to a reference
    // throws if the node is of another type, which fails the test.
    EXPECT_EQ(stored(b_),
              dynamic_cast<const bTreeHandling::nodeContainer&>(*tree_.Get(b_)).Marshal());
    // The full directory listing is compared, so an intent left behind after the commit would show
    // up as an extra entry.
    EXPECT_EQ(entries(), (std::vector<std::string>{std::to_string(a_.GetNodeID()) + ".json",
                                                   std::to_string(b_.GetNodeID()) + ".json"}));
}

TEST_F(BatchTest, ARefusalOrAMissingKeyAppliesNothingAndNamesTheKey) {
    ASSERT_FALSE(tree_.Insert(a_, Revision(R"({"a":0})")).second);
    const std::string before = stored(a_);
    struct row {
        std::vector<batchOperation> operations;
        batchStatus status;
        std::size_t failed;
        std::string keyName;
        std::string error;
    };
    std::vector<row> rows;
    // The put of a would succeed alone. The condition on b fails at index 1, as b has no revision,
    // and the put before it must leave no trace.
    rows.push_back({{put(a_, R"({"a":1})"), put(b_, R"({"b":1})", newestIs(0))},
                    batchStatus::kRefused,
                    1,
                    "b",
                    "newest is -1"});
    // Here the first operation is refused: a is at revision 0, not 3. The unconditional put of b
    // after it must not be stored either.
    rows.push_back({{put(a_, R"({"a":1})", newestIs(3)), put(b_, R"({"b":1})")},
                    batchStatus::kRefused,
                    0,
                    "a",
                    "newest is 0"});
    // A clear needs an existing revision, and c was never inserted.
    rows.push_back({{put(a_, R"({"a":1})"), clear(c_)},
                    batchStatus::kMissing,
                    1,
                    "c",
                    "The key has no revision to clear -> c"});
    // The put of a at index 1 is accepted as its first mention, so the failure is reported at
    // index 2, where the key is named again.
    rows.push_back({{put(b_, R"({"b":1})"), put(a_, R"({"a":1})"), clear(a_)},
                    batchStatus::kInvalid,
                    2,
                    "a",
                    "A batch may name a key once only -> a"});
    // With no operation to blame, the index stays 0 and the key name is empty.
    rows.push_back({{}, batchStatus::kInvalid, 0, "", "A batch needs at least one operation"});
    for (const row& r : rows) {
        const auto outcome = tree_.ApplyBatch(r.operations);
        EXPECT_EQ(outcome.Status, r.status) << r.error;
        EXPECT_EQ(outcome.Failed, r.failed) << r.error;
        EXPECT_EQ(outcome.KeyName, r.keyName) << r.error;
        EXPECT_EQ(outcome.Error.value_or(""), r.error);
    }
    // The rows ran on the same tree one after another, so a change leaked by an earlier one would
    // still be visible here. The only file is that of a, unchanged.
    EXPECT_EQ(newest(a_), R"({"a":0})");
    EXPECT_EQ(stored(a_), before);
    EXPECT_EQ(stored(b_), "no file");
    EXPECT_EQ(entries().size(), 1u);
}

TEST_F(BatchTest, TooManyOperationsAreRefused) {
    std::vector<treeTest::fixedKey> keys;
    keys.reserve(1001);
    // The inclusive bound makes 1001 keys, one above the limit. Their node IDs run from 1 to 1001
    // without repeats, so the rule against naming a key twice is not what refuses the batch.
    for (int i = 0; i <= 1000; ++i) {
        keys.emplace_back(i + 1, fmt::format("k{}", i));
    }
    std::vector<batchOperation> operations;
    operations.reserve(keys.size());
    // Addresses of the vector's elements are taken from here on, so no key may be added
    // afterwards: a reallocation would leave the operations with dangling pointers.
    for (const auto& key : keys) {
        operations.push_back(put(key, "{}"));
    }
    const auto outcome = tree_.ApplyBatch(operations);
    EXPECT_EQ(outcome.Status, batchStatus::kInvalid);
    EXPECT_EQ(outcome.Error.value_or(""), "A batch holds at most 1000 operations");
}

// A node file that cannot be written (its name is taken by a directory) fails the batch: the
// node files it had rewritten get their documents back and its intent goes.
TEST_F(BatchTest, AFailedNodeFilePutsBackTheOthers) {
    ASSERT_FALSE(tree_.Insert(a_, Revision(R"({"a":0})")).second);
    ASSERT_FALSE(tree_.Insert(b_, Revision(R"({"b":0})")).second);
    const std::string beforeA = stored(a_);
    const std::string beforeB = stored(b_);
    // A directory at the path of c makes its node file unwritable, while those of a and b can
    // still be rewritten.
    std::filesystem::create_directory(pathOf(c_.GetNodeID()));
    const auto outcome =
        tree_.ApplyBatch({put(a_, R"({"a":1})"), put(b_, R"({"b":1})"), put(c_, R"({"c":1})")});
    EXPECT_EQ(outcome.Status, batchStatus::kFailed);
    EXPECT_EQ(outcome.Error.value_or(""),
              "A storage medium error prevented the batch; nothing of it was stored");
    EXPECT_EQ(stored(a_), beforeA);
    EXPECT_EQ(stored(b_), beforeB);
    // Memory has to go back along with the files: readers of the tree must not see revisions that
    // were not stored.
    EXPECT_EQ(newest(a_), R"({"a":0})");
    EXPECT_EQ(newest(b_), R"({"b":0})");
    // The blocking directory is removed first, so that the count covers just the files of a and b;
    // a leftover intent would make it three.
    std::filesystem::remove(pathOf(c_.GetNodeID()));
    EXPECT_EQ(entries().size(), 2u);
}

// The intent left by a process that ended in the middle of a batch is rolled forward by the
// replay over the node files it had reached, all of them or, torn, none.
TEST_F(BatchTest, AnIntentIsRolledForwardWholeOrDroppedTorn) {
    ASSERT_FALSE(tree_.Insert(a_, Revision(R"({"a":0})")).second);
    ASSERT_FALSE(tree_.Insert(b_, Revision(R"({"b":0})")).second);
    const std::string beforeA = stored(a_);
    const std::string beforeB = stored(b_);
    // A real batch yields the finished files. Together with the earlier copies they allow any
    // halfway state to be laid out below.
    ASSERT_EQ(tree_.ApplyBatch({put(a_, R"({"a":1})"), put(b_, R"({"b":1})")}).Status,
              batchStatus::kCommitted);
    const std::string afterA = stored(a_);
    const std::string afterB = stored(b_);
    // Rebuild the intent as the batch wrote it: one batch record of both appends.
    serdeHandling::journalRecord batch;
    batch.batch = true;
    batch.revNbr = 2;
    for (const auto* key : {&a_, &b_}) {
        const auto [model, error] = tree_.Get(*key)->GetModelOrDefault(std::nullopt);
        ASSERT_FALSE(error);
        std::string document = stored(*key);
        const std::size_t start = document.find("[{") + 1;
        // The match begins at the brace closing revision 0, so adding 2 skips that brace and the
        // comma and lands on the opening brace of revision 1.
        const std::size_t second = document.find("},{\"rev_nbr\":1") + 2;
        // Dropping the last two characters removes the closing bracket and brace of the document,
        // which leaves the bare revision object.
        const std::string revision = document.substr(second, document.size() - 2 - second);
        // If revision 1 were not found, npos + 2 would wrap round to 1, which is not past start,
        // and the test would stop here.
        ASSERT_LT(start, second);
        serdeHandling::AppendBatchEntry(
            batch.revision, {false, key->GetNodeID(), 1, key->GetKeyStrName(), revision});
    }
    std::string bytes;
    serdeHandling::AppendRecord(bytes, batch);
    for (const bool torn : {false, true}) {
        SCOPED_TRACE(torn ? "torn" : "whole");
        // Each round lays out both files anew, because the recovery of the round before may have
        // changed them.
        writeFile(pathOf(a_.GetNodeID()), afterA);   // reached by the batch
        writeFile(pathOf(b_.GetNodeID()), beforeB);  // not reached
        writeFile((dir_ / ".journal-7").string(), torn ? bytes.substr(0, bytes.size() - 3) : bytes);
        // A dropped intent cannot complete b, so the torn case starts with neither file reached;
        // otherwise a would stay one revision ahead.
        if (torn) {
            writeFile(pathOf(a_.GetNodeID()), beforeA);
        }
        // A new tree is loaded from the files as they now stand, since tree_ already holds
        // revision 1 of both keys.
        bTreeHandling::btree loaded;
        for (const auto* key : {&a_, &b_}) {
            loaded.InsertContainer(bTreeHandling::CreateContainerFromSource(stored(*key)));
        }
        bTreeHandling::journalReplay replay(loaded);
        serdeHandling::RecoverJournal(
            [&replay](const std::vector<serdeHandling::journalRecord>& records) {
                return replay.ApplyTogether(records);
            });
        // In the whole case the replay passes over revision 1 of a, which the file already has,
        // and appends it to b. Two entries at the end mean that the journal file is gone in both
        // cases.
        EXPECT_EQ(stored(a_), torn ? beforeA : afterA);
        EXPECT_EQ(stored(b_), torn ? beforeB : afterB);
        EXPECT_EQ(entries().size(), 2u);
    }
}

// A batch in which one record does not fit applies none of it.
TEST_F(BatchTest, TheReplayAppliesABatchWholeOrNotAtAll) {
    tree_.InsertContainer(
        bTreeHandling::CreateContainerFromSource(treeTest::Document(10, "x", {R"({"v":0})"})));
    tree_.InsertContainer(
        bTreeHandling::CreateContainerFromSource(treeTest::Document(20, "y", {R"({"v":0})"})));
    const std::string revision = R"({"rev_nbr":1,"meta_header":null,"data":{"v":1}})";
    bTreeHandling::journalReplay replay(tree_);
    // Revision 1 fits node 10, which holds revision 0 only. Node 20 also has one revision, so its
    // next number is 1 and 5 leaves a gap.
    const auto [states, unfit] =
        replay.ApplyTogether({{false, 10, 1, "x", revision}, {false, 20, 5, "y", revision}});
    EXPECT_EQ(unfit.value_or(""), "revision 5 of node 20 follows 1 revisions");
    const treeTest::fixedKey x(10, "x");
    // The record for x came first and fitted, yet its node still has a single revision.
    EXPECT_EQ(tree_.Get(x)->History().Count(), 1u);
}

}  // namespace
