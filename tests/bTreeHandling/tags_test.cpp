// Entity tags stay unique over a key's life: creation times rise, past every floor raised.
#include <gtest/gtest.h>

#include <string>

#include "platform/json/canonical.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/bTreeHandling/metaData.hpp"
#include "tests/bTreeHandling/treeTest.hpp"

namespace {

// Checks that creation times rise strictly and that this keeps revision stamps apart. The fixture
// switches rising times on for one test at a time; the tests build metadata, raise the floor
// directly or by loading a document, and compare times as nanoseconds since 1970, leaving out the
// zone offset. Switch and floor are set through free functions, so they belong to no tree.
std::int64_t nanos(const platform::text::Time& time) {
    return time.unixSeconds * 1'000'000'000 + time.nanoseconds;
}

class RisingTimes : public storeTest::StoreDirTest {
  protected:
    void SetUp() override {
        StoreDirTest::SetUp();
        bTreeHandling::KeepCreationTimesRising(true);
    }
    void TearDown() override {
        bTreeHandling::KeepCreationTimesRising(false);
        StoreDirTest::TearDown();
    }
};

TEST_F(RisingTimes, EveryRevisionBuiltFollowsTheOnesBeforeAndTheFloor) {
    const platform::text::Time now = bTreeHandling::NewMetaData("a").CreatedAt;
    // An hour ahead of the clock, so the clock alone cannot pass the first check below: that time
    // has to come from the floor.
    const platform::text::Time ahead{now.unixSeconds + 3600, 5, 0};
    bTreeHandling::RaiseCreationFloor(ahead);
    std::int64_t previous = nanos(ahead);
    // Built back to back, several of these can fall on one clock reading; the strict comparison
    // demands that they still differ.
    for (int i = 0; i < 1000; ++i) {
        const std::int64_t built = nanos(bTreeHandling::NewMetaData("a").CreatedAt);
        ASSERT_GT(built, previous);
        previous = built;
    }
}

// A clear numbers the key from 0 again; the same body from the same client gets another tag.
TEST_F(RisingTimes, AClearDoesNotBringATagBack) {
    bTreeHandling::btree tree;
    const auto key = treeTest::Key("k");
    const auto body = platform::json::Canonicalise(R"({"v":1})");
    const auto store = [&] {
        EXPECT_FALSE(tree.Insert(key, bTreeHandling::NewDataModel(
                                          bTreeHandling::NewMetaData("10.0.0.1:1"), body.bytes))
                         .second);
        return tree.Get(key)->GetModelOrDefault(std::nullopt).first.Stamp();
    };
    const auto first = store();
    ASSERT_FALSE(tree.Del(key));
    const auto second = store();
    // Body, address and position are equal, so the creation time is what has to set the digests
    // apart.
    EXPECT_EQ(first.Position, second.Position);
    EXPECT_NE(first.Digest, second.Digest);
}

// A loaded revision's creation time is a floor: one built after the load follows it.
TEST_F(RisingTimes, TheNewestLoadedCreationTimeIsAFloor) {
    const platform::text::Time now = bTreeHandling::NewMetaData("a").CreatedAt;
    const std::string document = fmt::format(
        R"({{"node_id":7,"orig_key_name":"x","data_container":[{{"rev_nbr":0,"meta_header":)"
        R"({{"remote_addr":"1.2.3.4:5","created_at":"{}"}},"data":{{}}}}]}})",
        "2200-01-01T00:00:00Z");
    bTreeHandling::CreateContainerFromSource(document);
    const std::int64_t built = nanos(bTreeHandling::NewMetaData("a").CreatedAt);
    // 7258118400 is 2200-01-01T00:00:00Z, the time in the document; in nanoseconds it is about
    // 7.26e18, below the int64 limit of about 9.22e18.
    EXPECT_GT(built, nanos(platform::text::Time{7258118400, 0, 0}));
    EXPECT_GT(built, nanos(now));
}

}  // namespace
