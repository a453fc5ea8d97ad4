/*
 * Checks that tree operations survive the worst shape, a chain in which each node hangs to the
 * right of the one before. The test builds the chain, looks up and inserts at its far end,
 * compares the structure report and finally destroys the tree.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tests/bTreeHandling/treeTest.hpp"

namespace {

using treeTest::fixedKey;

// The search resumes one character after each match, so overlapping matches count too: \"aa\"
// occurs twice in \"aaa\".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Building a chain costs time quadratic in its length, which sanitizer builds multiply; they
// check a shorter one, the plain build the full depth.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::int64_t kNodes = 20000;
#else
constexpr std::int64_t kNodes = 100000;
#endif

class ChainTest : public storeTest::StoreDirTest {};

// Ascending IDs make the tree a chain as deep as it has nodes; nothing may recurse on it.
TEST_F(ChainTest, EveryOperationWorksOnAChainOfAscendingIds) {
    auto tree = std::make_unique<bTreeHandling::btree>();
    for (std::int64_t id = 1; id <= kNodes; ++id) {
        tree->InsertContainer(bTreeHandling::CreateContainerFromSource(
            fmt::format(R"({{"node_id":{},"orig_key_name":"n{}"}})", id, id)));
    }
    const fixedKey deepest(kNodes, "deepest");
    const fixedKey beyond(kNodes + 1, "beyond");
    EXPECT_FALSE(tree->Member(deepest));
    const std::string log = treeTest::CapturedLog([&] {
        EXPECT_TRUE(tree->Member(beyond));
        EXPECT_EQ(tree->Get(deepest)->GetID(), kNodes);
        // The chain's nodes were built without revisions, so the first one inserted gets number 0.
        EXPECT_EQ(tree->Insert(deepest, treeTest::Revision("{}")).first, 0);
        EXPECT_EQ(tree->Insert(beyond, treeTest::Revision("{}")),
                  std::make_pair(std::int64_t{0}, platform::Error()));
    });
    EXPECT_TRUE(treeTest::Logged(
        log, fmt::format("Create new node with (ID: {}) for (Key name: beyond)", kNodes + 1)));
    tree->InsertContainer(
        bTreeHandling::CreateContainerFromSource(treeTest::Document(kNodes + 2, "last", {})));

    const std::string report = tree->GetBtreeStruct();
    // One entry per node: the kNodes of the loop, the one created for `beyond` and the one added
    // as `last`.
    EXPECT_EQ(occurrences(report, "\"is_root_node\""), static_cast<std::size_t>(kNodes + 2));
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(report.rfind(R"([{"node_id":1,"is_root_node":true,"branch_right_id":2},)", 0), 0u);
    const std::string tail = fmt::format(R"({{"node_id":{},"is_root_node":false}}])", kNodes + 2);
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
    // Destroying the tree here makes its teardown part of the test, as a recursive destructor
    // could exhaust the stack at this depth.
    tree.reset();
}

}  // namespace
