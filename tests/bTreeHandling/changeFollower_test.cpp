// The follower's polls against a scripted store: a node whose refresh failed is refreshed again
// on the later polls until that works, without holding up the other nodes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tessaran_utils/bTreeHandling/changeFollower.hpp"

namespace {

using serdeHandling::polledChanges;
using serdeHandling::storedChange;

constexpr auto kInterval = std::chrono::milliseconds(200);
const std::string kRowsFailed = "permission denied for table tessaran_revisions";

// Polls hand out the scripted results, then nothing; a node in `failures` fails that many
// refreshes. Every refresh is recorded as "follow <id>", "node <id>" or "all".
struct scriptedStore final : bTreeHandling::IFollowTarget {
    std::deque<polledChanges> polls;
    std::map<std::int64_t, int> failures;
    int allFailures = 0;
    std::vector<std::string> calls;

    polledChanges Poll() override {
        if (polls.empty()) {
            return {};
        }
        polledChanges next = std::move(polls.front());
        polls.pop_front();
        return next;
    }
    platform::Error Follow(const storedChange& change) override {
        return refresh("follow", change.nodeID);
    }
    platform::Error FollowNode(std::int64_t nodeID) override { return refresh("node", nodeID); }
    platform::Error FollowAll() override {
        calls.push_back("all");
        return allFailures-- > 0 ? platform::Error(kRowsFailed) : std::nullopt;
    }
    platform::Error Prune(std::chrono::milliseconds) override { return std::nullopt; }

    platform::Error refresh(const std::string& how, std::int64_t nodeID) {
        calls.push_back(how + " " + std::to_string(nodeID));
        int& left = failures[nodeID];
        return left-- > 0 ? platform::Error(kRowsFailed) : std::nullopt;
    }
    std::vector<std::string> Taken() { return std::exchange(calls, {}); }
};

// Records what the follower tells the change feed, beside the refreshes.
struct toldStore final : bTreeHandling::IFollowTarget {
    scriptedStore inner;
    std::vector<std::string> told;

    polledChanges Poll() override { return inner.Poll(); }
    platform::Error Follow(const storedChange& change) override { return inner.Follow(change); }
    platform::Error FollowNode(std::int64_t nodeID) override { return inner.FollowNode(nodeID); }
    platform::Error FollowAll() override { return inner.FollowAll(); }
    platform::Error Prune(std::chrono::milliseconds budget) override { return inner.Prune(budget); }
    void Followed(const storedChange& change) override {
        told.push_back(std::to_string(change.nodeID) + ":" + std::to_string(change.revNbr));
    }
    void Missed() override { told.emplace_back("missed"); }
};

polledChanges changes(std::vector<storedChange> list) {
    return polledChanges{std::move(list), false, std::nullopt};
}

TEST(ChangeFollower, FailedRefreshIsRetriedOnLaterPollsUntilItWorks) {
    scriptedStore store;
    store.polls = {changes({{7, 3}, {8, 0}}), changes({}), changes({{8, 1}})};
    store.failures[7] = 2;
    bTreeHandling::changeFollower follower(store, kInterval);

    EXPECT_EQ(follower.Step(), kRowsFailed);
    EXPECT_EQ(store.Taken(), (std::vector<std::string>{"follow 7", "follow 8"}));
    // No change of node 7 comes again; it is refreshed anyway, and fails once more.
    EXPECT_EQ(follower.Step(), kRowsFailed);
    EXPECT_EQ(store.Taken(), (std::vector<std::string>{"node 7"}));
    EXPECT_EQ(follower.Step(), std::nullopt);
    EXPECT_EQ(store.Taken(), (std::vector<std::string>{"node 7", "follow 8"}));
    EXPECT_EQ(follower.Step(), std::nullopt);
    EXPECT_EQ(store.Taken(), std::vector<std::string>{});
}

TEST(ChangeFollower, FailedPollKeepsTheRetriesForTheNextOne) {
    scriptedStore store;
    store.polls = {changes({{7, 0}}), polledChanges{{}, false, "server closed the connection"}};
    store.failures[7] = 1;
    bTreeHandling::changeFollower follower(store, kInterval);

    EXPECT_EQ(follower.Step(), kRowsFailed);
    EXPECT_EQ(follower.Step(), "server closed the connection");
    EXPECT_EQ(store.Taken(), (std::vector<std::string>{"follow 7"}));
    EXPECT_EQ(follower.Step(), std::nullopt);
    EXPECT_EQ(store.Taken(), (std::vector<std::string>{"node 7"}));
}

// Missed changes refresh every node, which covers the failed ones once it works.
TEST(ChangeFollower, RefreshOfEveryNodeCoversTheRetries) {
    scriptedStore store;
    store.polls = {changes({{7, 0}}), polledChanges{{}, true, std::nullopt}};
    store.failures[7] = 2;
    store.allFailures = 1;
    bTreeHandling::changeFollower follower(store, kInterval);

    EXPECT_EQ(follower.Step(), kRowsFailed);
    EXPECT_EQ(store.Taken(), (std::vector<std::string>{"follow 7"}));
    // The refresh of every node fails: it is owed still, and node 7 is tried on its own.
    EXPECT_EQ(follower.Step(), kRowsFailed);
    EXPECT_EQ(store.Taken(), (std::vector<std::string>{"all", "node 7"}));
    EXPECT_EQ(follower.Step(), std::nullopt);
    EXPECT_EQ(store.Taken(), (std::vector<std::string>{"all"}));
    EXPECT_EQ(follower.Step(), std::nullopt);
    EXPECT_EQ(store.Taken(), std::vector<std::string>{});
}

// The feed hears of each change once it was followed, in the record's order; a change that could
// not be followed, or changes pruned unread, are told as missed.
TEST(ChangeFollower, TellsTheFeedOfFollowedChangesInOrderAndOfMissedOnes) {
    toldStore store;
    store.inner.polls = {changes({{7, 0}, {8, 0}, {7, 1}}), changes({{9, -1}, {8, 1}}),
                         polledChanges{{{5, 2}}, true, std::nullopt}};
    store.inner.failures[9] = 1;
    bTreeHandling::changeFollower follower(store, kInterval);
    EXPECT_EQ(follower.Step(), std::nullopt);
    EXPECT_EQ(store.told, (std::vector<std::string>{"7:0", "8:0", "7:1"}));
    EXPECT_EQ(follower.Step(), kRowsFailed);
    EXPECT_EQ(follower.Step(), std::nullopt);
    EXPECT_EQ(store.told,
              (std::vector<std::string>{"7:0", "8:0", "7:1", "missed", "8:1", "missed", "5:2"}));
}

}  // namespace
