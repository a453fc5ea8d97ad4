// Revision lists that share a storage: each snapshot sees exactly its own revisions.
#include "tessaran_utils/bTreeHandling/revisionList.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "tessaran_utils/bTreeHandling/loadArena.hpp"

namespace {

using bTreeHandling::revisionList;
using bTreeHandling::revisionListBuilder;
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

// A loaded list is exact-sized; appends to it must move its revisions into a growable storage
// and keep every number, metadata and content, also where their lengths need several bytes.
TEST(RevisionList, AppendsToAnExactSizedListKeepEveryRevision) {
    const std::string longMeta = "\"1970-01-01T00:00:00Z\"\"" + std::string(300, 'a') + "\"";
    const std::string longData = "{\"v\":\"" + std::string(20000, 'b') + "\"}";
    const struct {
        std::int64_t revNbr;
        std::string meta;
        std::string data;
    } revisions[] = {
        {0, "", "null"},
        {-1, longMeta, "{}"},
        {INT64_MAX, "\"1970-01-01T00:00:00Z\"\"x\"", longData},
        {INT64_MIN, "", "{\"w\":1}"},
        {63, "", "{}"},
        {64, longMeta, "null"},
    };
    for (const bool inArena : {false, true}) {
        bTreeHandling::loadArena arena;
        revisionListBuilder builder;
        for (const auto& revision : revisions) {
            builder.Add(revision.revNbr, revision.meta, revision.data);
        }
        revisionListRef loaded = builder.Finish(inArena ? &arena : nullptr);
        std::vector<revisionListRef> appendedOnes;
        for (int i = 0; i < 5; ++i) {
            const revisionListRef& base = appendedOnes.empty() ? loaded : appendedOnes.back();
            appendedOnes.push_back(appended(base, 100 + i, "{\"n\":" + std::to_string(i) + "}"));
        }
        const auto check = [&](const revisionListRef& list, std::size_t added) {
            ASSERT_EQ(list->Count(), std::size(revisions) + added);
            for (std::size_t i = 0; i < std::size(revisions); ++i) {
                const auto pieces = list->At(i);
                EXPECT_EQ(pieces.revNbr, revisions[i].revNbr) << i;
                EXPECT_EQ(pieces.meta, revisions[i].meta) << i;
                EXPECT_EQ(pieces.data, revisions[i].data) << i;
            }
            for (std::size_t i = 0; i < added; ++i) {
                const auto pieces = list->At(std::size(revisions) + i);
                EXPECT_EQ(pieces.revNbr, static_cast<std::int64_t>(100 + i));
                EXPECT_EQ(pieces.meta, "");
                EXPECT_EQ(pieces.data, "{\"n\":" + std::to_string(i) + "}");
            }
        };
        check(loaded, 0);
        for (std::size_t i = 0; i < appendedOnes.size(); ++i) {
            check(appendedOnes[i], i + 1);
        }
        // Only the first append copies the loaded revisions; the next ones find room after them.
        const char* moved = appendedOnes[0]->At(0).data.data();
        EXPECT_NE(moved, loaded->At(0).data.data());
        for (const revisionListRef& later : appendedOnes) {
            EXPECT_EQ(later->At(0).data.data(), moved);
        }
        // The loaded list goes before the lists appended to it, which must not depend on it.
        loaded = revisionListRef();
        check(appendedOnes.back(), appendedOnes.size());
    }
}

TEST(RevisionList, AnEmptyLoadedListTakesAFirstAppend) {
    const revisionListRef empty = revisionListBuilder().Finish();
    ASSERT_EQ(empty->Count(), 0u);
    std::string document;
    empty->AppendDocument(document);
    EXPECT_EQ(document, "[]");
    const revisionListRef first = appended(empty, 0, "{\"v\":0}");
    EXPECT_EQ(dataOf(first), std::vector<std::string>{"{\"v\":0}"});
}

}  // namespace
