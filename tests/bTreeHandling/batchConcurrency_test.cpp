// Readers beside batches: a reader that saw one key of a batch never finds another key of it
// older, and ReadConsistently sees every batch whole; meant for ThreadSanitizer builds too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tessaran_utils/bTreeHandling/batch.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tests/bTreeHandling/treeTest.hpp"

namespace {

using treeTest::Revision;

// Batches are numbered from 0 and each adds one revision to both keys, so batch i leaves both at
// revision i.
constexpr int kBatches = 300;

// Two keys in one tree, shared by the writing and the reading threads of a test; newest reduces a
// key's state to one number that can be compared between keys and over time.
class BatchReaders : public storeTest::StoreDirTest {
  protected:
    // The number of the key's newest revision, -1 for none.
    std::int64_t newest(const treeTest::fixedKey& key) {
        const auto* node = tree_.Get(key);
        if (node == nullptr) {
            return -1;
        }
        return node->ReadRevision(std::nullopt).Newest;
    }

    treeTest::fixedKey first_{100, "first"};
    treeTest::fixedKey second_{200, "second"};
    bTreeHandling::btree tree_;
};

// The test's own thread commits the batches while three readers compare the two keys without a
// pause. The readers only count what they find wrong, and the counts are checked after they are
// joined.
TEST_F(BatchReaders, NeverSeePartOfABatch) {
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> unequal{0};
    std::vector<std::thread> readers;
    readers.reserve(3);
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // The second key is read after the first: it can only be as new or newer.
                const std::int64_t seenFirst = newest(first_);
                // The order of the two reads matters: with the second key read first at 4 and
                // batch 5 committed in between, the first key would rightly show 5 and be counted
                // as torn.
                if (newest(second_) < seenFirst) {
                    ++torn;
                }
                std::int64_t a = 0;
                std::int64_t b = 0;
                bTreeHandling::ReadConsistently([&] {
                    a = newest(first_);
                    b = newest(second_);
                });
                // Inside ReadConsistently even a newer second key is wrong: both numbers must come
                // from the same batch, or both be -1 before the first one.
                if (a != b) {
                    ++unequal;
                }
            }
        });
    }
    for (int i = 0; i < kBatches; ++i) {
        const auto outcome = tree_.ApplyBatch({{&second_, false, Revision("{}"), std::nullopt},
                                               {&first_, false, Revision("{}"), std::nullopt}});
        ASSERT_EQ(outcome.Status, bTreeHandling::batchStatus::kCommitted);
    }
    done = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(unequal.load(), 0);
    EXPECT_EQ(newest(first_), kBatches - 1);
}

// Batches on overlapping keys from several threads, each conditioned on what it read: the
// committed ones number every key's revisions without gap, and none waits for another forever.
TEST_F(BatchReaders, OverlappingConditionalBatchesCommitWholeOrNotAtAll) {
    std::vector<treeTest::fixedKey> keys;
    keys.reserve(4);
    for (int i = 0; i < 4; ++i) {
        keys.emplace_back(10 + i, fmt::format("k{}", i));
    }
    std::atomic<int> committed{0};
    std::vector<std::atomic<int>> perKey(keys.size());
    std::vector<std::thread> writers;
    writers.reserve(4);
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int n = 0; n < 60; ++n) {
                // Writers start on different keys and step through them, so their pairs keep
                // overlapping in changing order.
                const std::size_t x = static_cast<std::size_t>(w + n) % keys.size();
                // The offset is 1 to 3 with four keys, so y never equals x: w = 1 and n = 2 give x
                // = 3 and y = 2.
                const std::size_t y = (x + 1 + static_cast<std::size_t>(n) % 3) % keys.size();
                std::vector<bTreeHandling::batchOperation> operations;
                for (const std::size_t k : {x, y}) {
                    const std::int64_t seen = newest(keys[k]);
                    operations.push_back(
                        {&keys[k], false, Revision("{}"),
                         [seen](const std::optional<bTreeHandling::revisionStamp>& stamp)
                             -> platform::Error {
                             // A key without a revision counts as -1, as in newest, so a first
                             // write is conditioned too. If 4 was seen and another writer has
                             // since committed 5, the condition answers "moved".
                             const std::int64_t now = stamp ? stamp->Position : -1;
                             return now == seen ? platform::Error() : platform::Error("moved");
                         }});
                }
                const auto outcome = tree_.ApplyBatch(operations);
                if (outcome.Status == bTreeHandling::batchStatus::kCommitted) {
                    ++committed;
                    ++perKey[x];
                    ++perKey[y];
                } else {
                    // A refused batch is not tried again and adds to no count; a part of it that
                    // was applied all the same would show up in the sums below.
                    ASSERT_EQ(outcome.Status, bTreeHandling::batchStatus::kRefused);
                }
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    // Without one commit the checks below would hold trivially, with -1 + 1 equal to 0 for each
    // key.
    EXPECT_GT(committed.load(), 0);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        // Revisions count from 0, so seven committed batches on a key must leave its newest at 6;
        // a lost or doubled revision breaks the equality.
        EXPECT_EQ(newest(keys[k]) + 1, perKey[k].load()) << k;
        // The node file is read back as well, so the history on disk must hold as many revisions
        // as the tree in memory.
        const auto stored = bTreeHandling::CreateContainerFromSource(
            readFile(pathOf(10 + static_cast<std::int64_t>(k))));
        EXPECT_EQ(stored->History().Count(), static_cast<std::size_t>(perKey[k].load()));
    }
}

}  // namespace
