/*
 * Checks the text a tree reports about its links, using trees whose shape follows from the order
 * in which IDs are inserted. A fresh tree is built for each case from node documents in memory,
 * and the report is compared with literal JSON, so member order counts too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tests/bTreeHandling/treeTest.hpp"

namespace {

std::string reportOf(const std::vector<std::int64_t>& ids) {
    bTreeHandling::btree tree;
    for (const std::int64_t id : ids) {
        tree.InsertContainer(bTreeHandling::CreateContainerFromSource(
            treeTest::Document(id, "n" + std::to_string(id), {"{}"})));
    }
    std::string report = tree.GetBtreeStruct();
    EXPECT_EQ(tree.GetBtreeStruct(), report);
    return report;
}

TEST(GetBtreeStruct, RowsInPreOrderWithZeroMembersLeftOut) {
    struct Case {
        std::vector<std::int64_t> ids;
        std::string report;
    };
    // Smaller IDs go left: with 500, 200, 800, 300 the 300 lands right of 200 and is listed before
    // 800.
    const std::vector<Case> cases = {
        {{}, R"({"message":"The Tree is empty :("})"},
        {{7}, R"([{"node_id":7,"is_root_node":true}])"},
        {{500, 200, 800, 300},
         R"([{"node_id":500,"is_root_node":true,"branch_left_id":200,"branch_right_id":800},)"
         R"({"node_id":200,"is_root_node":false,"branch_right_id":300},)"
         R"({"node_id":300,"is_root_node":false},{"node_id":800,"is_root_node":false}])"},
        {{5, 0, 9},
         R"([{"node_id":5,"is_root_node":true,"branch_right_id":9},{"is_root_node":false},)"
         R"({"node_id":9,"is_root_node":false}])"},
        {{0, -3},
         R"([{"is_root_node":true,"branch_left_id":-3},{"node_id":-3,"is_root_node":false}])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reportOf(c.ids), c.report);
    }
}

}  // namespace
