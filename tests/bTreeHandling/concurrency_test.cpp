/*
 * Runs writers and readers against one tree at the same time and checks that numbering, reads,
 * name listing and conditional appends hold. Background readers loop until a shared atomic flag is
 * set, which happens after the writers are joined, so they overlap the whole of the writing. Once
 * the threads have ended, the main thread compares the collected results with the exact expected
 * set. Checks inside the threads use EXPECT, which records a failure and lets the loop go on to
 * its end.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tests/bTreeHandling/treeTest.hpp"

namespace {

using treeTest::Key;
using treeTest::Revision;

// Adds nothing to the store directory fixture: each test builds its own tree, which its threads
// share by reference and which outlives them because they are joined first.
class ConcurrencyTest : public storeTest::StoreDirTest {};

// Readers check what they see: the newest revision only grows, every revision up to it is there
// under its own number, and its content is whole.
void readHotKey(const bTreeHandling::btree& tree, const std::atomic<bool>& done) {
    const auto hot = Key("hot");
    const bTreeHandling::IHandelWithNodes* node = nullptr;
    std::int64_t seen = -1;
    for (std::uint64_t round = 0; !done.load(); ++round) {
        // Nodes are never removed, so the node found once stays valid; lookups log, so they
        // are repeated only now and then, like the whole-document encodings, which are large.
        if (node == nullptr || round % 32 == 0) {
            // Member is true while the tree has no node for the key, so Get is reached only once
            // the key is there.
            node = tree.Member(hot) ? nullptr : tree.Get(hot);
            if (node == nullptr) {
                continue;
            }
            const auto* stored = dynamic_cast<const serdeHandling::IHandelSerialization*>(node);
            // The last and first characters are a cheap sign that an encoding made during appends
            // was not cut short.
            EXPECT_EQ(stored->Marshal().back(), '}');
            EXPECT_EQ(tree.GetBtreeStruct().front(), '[');
        }
        const auto [newest, error] = node->GetModelOrDefault(std::nullopt);
        // A node may be visible before it has a revision to read, so an error here means trying
        // again, not a failure.
        if (error) {
            continue;
        }
        EXPECT_GE(newest.RevNbr(), seen);
        seen = newest.RevNbr();
        // Half of the newest number is a revision that must exist: 7 gives 3, and 0 gives 0.
        // Reading it while appends go on checks that older revisions stay in place.
        const auto [older, olderError] = node->GetModelOrDefault(seen / 2);
        EXPECT_FALSE(olderError);
        EXPECT_EQ(older.RevNbr(), seen / 2);
        EXPECT_FALSE(older.Search("w").second);
    }
}

// Appends to and clears of one key, while another thread reads it: a reader sees either the
// cleared list or the one revision.
void cycleKey(bTreeHandling::btree& tree, const std::atomic<bool>& done) {
    const auto cycle = Key("cycle");
    while (!done.load()) {
        // This thread alone writes the key and clears it after each append, so every append starts
        // again at number 0.
        EXPECT_EQ(tree.Insert(cycle, Revision("{\"c\":1}")).first, 0);
        EXPECT_FALSE(tree.Del(cycle));
    }
}

void readCycledKey(const bTreeHandling::btree& tree, const std::atomic<bool>& done) {
    const auto cycle = Key("cycle");
    const bTreeHandling::IHandelWithNodes* node = nullptr;
    while (!done.load()) {
        if (node == nullptr) {
            node = tree.Member(cycle) ? nullptr : tree.Get(cycle);
            continue;
        }
        const auto [model, error] = node->GetModelOrDefault(std::nullopt);
        if (error) {
            // Between a clear and the next append the key has no revision. That is the one error
            // allowed, recognised by how its text begins.
            EXPECT_EQ(error->rfind("The container with the name", 0), 0u) << *error;
            continue;
        }
        EXPECT_EQ(model.Data(), "{\"c\":1}");
        const auto* stored = dynamic_cast<const serdeHandling::IHandelSerialization*>(node);
        const std::string document = stored->Marshal();
        // The encoding is a second, later read, so the key may have been cleared or filled since
        // the model was read. Both endings are valid, but nothing in between.
        EXPECT_TRUE(document.ends_with("\"data_container\":null}") || document.ends_with("}]}"));
    }
}

TEST_F(ConcurrencyTest, AppendsToOneKeyAreNumberedWithoutGapsWhileOthersReadAndWrite) {
    constexpr int kWriters = 8;
    constexpr int kAppends = 200;
    constexpr int kOtherKeys = 100;
    bTreeHandling::btree tree;
    std::atomic<bool> done{false};
    // The outer vector has its full size before any thread starts, and each writer appends to its
    // own inner one, so no lock is needed.
    std::vector<std::vector<std::int64_t>> numbers(kWriters);

    ::testing::internal::CaptureStderr();
    std::vector<std::thread> background;
    background.reserve(5);
    for (int r = 0; r < 3; ++r) {
        background.emplace_back([&] { readHotKey(tree, done); });
    }
    background.emplace_back([&] { cycleKey(tree, done); });
    background.emplace_back([&] { readCycledKey(tree, done); });
    std::vector<std::thread> writers;
    writers.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        // The writer's number is captured by value because the loop changes w while the thread
        // runs.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kAppends; ++i) {
                const auto [revNbr, error] =
                    tree.Insert(Key("hot"), Revision(fmt::format("{{\"w\":{},\"i\":{}}}", w, i)));
                EXPECT_FALSE(error);
                numbers[w].push_back(revNbr);
            }
        });
    }
    writers.emplace_back([&] {
        for (int k = 0; k < kOtherKeys; ++k) {
            EXPECT_EQ(tree.Insert(Key(fmt::format("other-{}", k)), Revision("{}")).first, 0);
        }
    });
    for (auto& thread : writers) {
        thread.join();
    }
    // The flag is set only after the writers have ended. The background threads loop until they
    // see it, so joining them before this would never return.
    done = true;
    for (auto& thread : background) {
        thread.join();
    }
    ::testing::internal::GetCapturedStderr();

    std::vector<std::int64_t> all;
    for (const auto& own : numbers) {
        // Each writer must see its own numbers rise, even though those of other writers fall in
        // between.
        EXPECT_TRUE(std::is_sorted(own.begin(), own.end()));
        all.insert(all.end(), own.begin(), own.end());
    }
    std::sort(all.begin(), all.end());
    // 8 writers with 200 appends each must yield exactly 0 to 1599; a gap or a number given twice
    // makes the lists differ.
    std::vector<std::int64_t> expected(kWriters * kAppends);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);

    // The node file is read back, which shows that the appends reached storage in the same order
    // and not just memory.
    const auto stored =
        bTreeHandling::CreateContainerFromSource(readFile(pathOf(Key("hot").GetNodeID())));
    std::set<std::string> contents;
    for (std::int64_t i = 0; i < kWriters * kAppends; ++i) {
        const auto [model, error] = stored->GetModelOrDefault(i);
        ASSERT_FALSE(error);
        EXPECT_EQ(model.RevNbr(), i);
        contents.insert(std::string(model.Data()));
    }
    // 1600 is one past the last number, so the file holds no extra revision.
    EXPECT_TRUE(stored->GetModelOrDefault(kWriters * kAppends).second);
    // Each pair of w and i is written once, so 1600 distinct contents mean that none was lost or
    // stored twice.
    EXPECT_EQ(contents.size(), static_cast<std::size_t>(kWriters * kAppends));
    for (int k = 0; k < kOtherKeys; ++k) {
        EXPECT_FALSE(tree.Member(Key(fmt::format("other-{}", k))));
    }
}

// New keys linked by several writers while readers page through the name index: every page is in
// strict byte order, and in the end every key is listed once.
TEST_F(ConcurrencyTest, NameIndexListsInOrderWhileKeysAreAdded) {
    constexpr int kWriters = 6;
    constexpr int kKeysEach = 150;
    bTreeHandling::btree tree;
    tree.EnableNameIndex();
    std::atomic<bool> done{false};

    ::testing::internal::CaptureStderr();
    std::vector<std::thread> readers;
    readers.reserve(3);
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // The last name seen serves both as the start of the next page and as the bound
                // that the next name must exceed, so a repeat across two pages is caught too.
                std::optional<std::string> after;
                for (bool more = true; more;) {
                    const auto page = tree.ListKeys("k", after, 64);
                    for (const auto& key : page.Keys) {
                        EXPECT_TRUE(!after || key.KeyName > *after) << key.KeyName;
                        // A listed key must already show its one revision; a key listed before its
                        // content was in place would fail here.
                        EXPECT_EQ(key.Revisions, 1u) << key.KeyName;
                        // The name is copied into a string because it is still needed after the
                        // page it came from is gone.
                        after = std::string(key.KeyName);
                    }
                    more = page.More;
                }
            }
        });
    }
    std::vector<std::thread> writers;
    writers.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kKeysEach; ++i) {
                // The node IDs do not collide: they run from 1 to 900, as 1 + 5 * 150 + 149 is
                // 900. The names put i before w, so k007-0 to k007-5 come from six writers and
                // land side by side in the index.
                const auto document = treeTest::Document(1 + w * kKeysEach + i,
                                                         fmt::format("k{:03}-{}", i, w), {"{}"});
                tree.InsertContainer(bTreeHandling::CreateContainerFromSource(document));
            }
        });
    }
    for (auto& thread : writers) {
        thread.join();
    }
    done = true;
    for (auto& thread : readers) {
        thread.join();
    }
    ::testing::internal::GetCapturedStderr();

    // The limit of 10000 is above the 900 keys, so one page holds them all.
    const auto page = tree.ListKeys("", std::nullopt, 10000);
    ASSERT_EQ(page.Keys.size(), static_cast<std::size_t>(kWriters * kKeysEach));
    for (std::size_t i = 1; i < page.Keys.size(); ++i) {
        EXPECT_LT(page.Keys[i - 1].KeyName, page.Keys[i].KeyName);
    }
}

// Clients racing with the same expected revision: the check and the append share the node's
// lock, so each round has exactly one winner.
TEST_F(ConcurrencyTest, ConditionalAppendsHaveOneWinnerPerRound) {
    constexpr int kClients = 6;
    constexpr int kRounds = 40;
    bTreeHandling::btree tree;
    std::vector<int> winners(kRounds, 0);
    std::mutex winnersLock;

    ::testing::internal::CaptureStderr();
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> clients;
        clients.reserve(kClients);
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, round] {
                const auto outcome = tree.InsertIf(
                    Key("cas"), Revision("{}"), [round](const auto& newest) -> platform::Error {
                        // Round 0 expects no revision (-1) and its winner stores number 0; round 5
                        // expects 4 and stores 5. Once one client has appended, the others find a
                        // newer number and are refused.
                        if ((newest ? newest->Position : -1) == round - 1) {
                            return std::nullopt;
                        }
                        return "changed";
                    });
                if (!outcome.Error) {
                    EXPECT_EQ(outcome.RevNbr, round);
                    // Clients of a round share the counter, and two wrong winners at once must
                    // both be counted.
                    std::lock_guard lock(winnersLock);
                    ++winners[round];
                } else {
                    // A loser must have been refused by its condition; any other error fails the
                    // test.
                    EXPECT_TRUE(outcome.Refused);
                }
            });
        }
        // All clients are joined before the next round, whose condition relies on this round's
        // revision being there.
        for (auto& thread : clients) {
            thread.join();
        }
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(winners, std::vector<int>(kRounds, 1));
}

}  // namespace
