// Revision lists that share a storage: each snapshot sees exactly its own revisions.
#include "tessaran_utils/bTreeHandling/revisionList.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bTreeHandling::revisionList;
using bTreeHandling::revisionListRef;

std::vector<std::string> dataOf(const revisionListRef& list) {
    std::vector<std::string> data;
    for (std::size_t i = 0; i < list->Count(); ++i) {
        EXPECT_EQ(list->At(i).revNbr, static_cast<std::int64_t>(i));
        data.emplace_back(list->At(i).data);
    }
    return data;
}

revisionListRef appended(const revisionListRef& base, std::int64_t revNbr,
                         const std::string& data) {
    return revisionList::Appended(base.Get(), {revNbr, "", data});
}

TEST(RevisionList, SnapshotsKeepTheirRevisionsWhileLaterOnesGrowInPlaceOrBranchOff) {
    std::vector<revisionListRef> snapshots;
    snapshots.push_back(appended(revisionListRef(), 0, "{\"v\":0}"));
    for (int i = 1; i < 40; ++i) {
        snapshots.push_back(appended(snapshots.back(), i, "{\"v\":" + std::to_string(i) + "}"));
    }
    // A list that is not the newest of its storage any more (an append whose save failed and
    // the one after it) gets a copy, and the newer snapshot is not disturbed.
    const revisionListRef branch = appended(snapshots[20], 21, "\"other\"");
    const revisionListRef onBranch = appended(branch, 22, "null");
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const std::vector<std::string> data = dataOf(snapshots[i]);
        ASSERT_EQ(data.size(), i + 1);
        EXPECT_EQ(data.back(), "{\"v\":" + std::to_string(i) + "}");
    }
    const std::vector<std::string> branched = dataOf(onBranch);
    ASSERT_EQ(branched.size(), 23u);
    EXPECT_EQ(branched[20], "{\"v\":20}");
    EXPECT_EQ(branched[21], "\"other\"");
    EXPECT_EQ(branched[22], "null");
    std::string document;
    snapshots[2]->AppendDocument(document);
    EXPECT_EQ(document,
              "[{\"rev_nbr\":0,\"meta_header\":null,\"data\":{\"v\":0}},"
              "{\"rev_nbr\":1,\"meta_header\":null,\"data\":{\"v\":1}},"
              "{\"rev_nbr\":2,\"meta_header\":null,\"data\":{\"v\":2}}]");
}

}  // namespace
