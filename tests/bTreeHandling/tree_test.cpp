/*
 * Exercises the key store's tree from the first append to clearing a key, with saves going to
 * files in a test directory. The fixture's helpers turn a name into a key, append or read through
 * the tree and decode the stored file again, so a test can compare memory with disk. Storage
 * settings are switched while a tree is alive to make a save fail; the tests then check what was
 * kept and which number the next append takes. The later tests link decoded nodes directly, one at
 * a time or as a sorted batch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/panic.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tests/bTreeHandling/treeTest.hpp"

namespace {

using bTreeHandling::CreateContainerFromSource;
using treeTest::CapturedLog;
using treeTest::Key;
using treeTest::Logged;
using treeTest::LogPosition;
using treeTest::Revision;

// Node ID of the key "abc". The file paths and the literal log texts below depend on it, so a
// change to how names become IDs shows up here.
constexpr std::int64_t kAbcId = 14418015260210;
// Two names whose digests give the same node ID, 61257218126.
const std::string kFirstOfPair = "k25083299";
const std::string kSecondOfPair = "k39946644";

class TreeTest : public storeTest::StoreDirTest {
  protected:
    // Appends one revision and returns its number. The streamed *error is evaluated only when the
    // expectation fails, so an empty error is not dereferenced on success.
    std::int64_t insert(const std::string& name, const std::string& body = "{\"v\":1}") {
        const auto [revNbr, error] = tree_.Insert(Key(name), Revision(body));
        EXPECT_FALSE(error) << *error;
        return revNbr;
    }
    // Returns -1 when the key has no readable revision. The key's node must already exist, because
    // Get answers nullptr for an unknown key and the result is dereferenced at once.
    std::int64_t newestRevNbr(const std::string& name) {
        const auto [model, error] = tree_.Get(Key(name))->GetModelOrDefault(std::nullopt);
        EXPECT_FALSE(error) << *error;
        return error ? -1 : model.RevNbr();
    }
    [[nodiscard]] platform::Error modelError(const std::string& name,
                                             std::optional<std::int64_t> revNbr) {
        return tree_.Get(Key(name))->GetModelOrDefault(revNbr).second;
    }
    // Changes the settings under a living tree, so the next append or clear meets the new
    // directory or driver while the revisions in memory stay as they were.
    void useStorage(const std::filesystem::path& target, const std::string& driver = "filesystem") {
        storeTest::UseSettings(target.string(), driver);
    }
    // Reads the file rather than the tree. It asks the decoded node for positions 0, 1, 2 and so
    // on until one is refused, and collects the number each revision carries; a file with three
    // revisions ends the loop at position 3.
    std::vector<std::int64_t> storedRevNbrs(std::int64_t nodeID) {
        const auto node = CreateContainerFromSource(readFile(pathOf(nodeID)));
        std::vector<std::int64_t> numbers;
        for (std::int64_t i = 0;; ++i) {
            const auto [model, error] = node->GetModelOrDefault(i);
            if (error) {
                return numbers;
            }
            numbers.push_back(model.RevNbr());
        }
    }

    bTreeHandling::btree tree_;
};

// Returns the panic's message, or a marker that differs from the expected texts when nothing was
// thrown. Exceptions of another type pass through to the test framework.
std::string panicText(const std::function<void()>& call) {
    try {
        call();
    } catch (const platform::process::Panic& panic) {
        return panic.what();
    }
    return "<no exception>";
}

TEST_F(TreeTest, FirstInsertCreatesTheRootAndLaterNodesBelowIt) {
    std::int64_t revNbr = -1;
    const std::string log = CapturedLog([&] { revNbr = insert("abc"); });
    EXPECT_EQ(revNbr, 0);
    const std::size_t root =
        LogPosition(log, "Create new ROOT node with (ID: 14418015260210) for (Key name: abc)");
    const std::size_t inserted = LogPosition(
        log,
        "Inserted new content into -> (Node: 14418015260210) - (Origianl Key Name: abc) | "
        "(Current RevNbr.: 0)");
    ASSERT_NE(root, std::string::npos) << log;
    ASSERT_NE(inserted, std::string::npos) << log;
    // The root must be announced before the append is reported, so comparing positions matters as
    // well as finding both messages.
    EXPECT_LT(root, inserted);
    EXPECT_TRUE(std::filesystem::exists(pathOf(kAbcId)));

    const std::string second = CapturedLog([&] { insert("key273"); });
    EXPECT_TRUE(Logged(second, "Create new node with (ID: 7572191224191) for (Key name: key273)"))
        << second;
    EXPECT_FALSE(Logged(second, "ROOT"));
}

TEST_F(TreeTest, AppendsGetConsecutiveNumbersAndTheFileListsThemInOrder) {
    EXPECT_EQ(insert("abc"), 0);
    EXPECT_EQ(insert("abc"), 1);
    EXPECT_EQ(insert("abc"), 2);
    EXPECT_EQ(storedRevNbrs(kAbcId), (std::vector<std::int64_t>{0, 1, 2}));
}

TEST_F(TreeTest, NamesWithTheSameIdShareOneNode) {
    // Guards the premise: if the two names stopped sharing an ID, the checks below would fail for
    // a misleading reason.
    ASSERT_EQ(Key(kFirstOfPair).GetNodeID(), Key(kSecondOfPair).GetNodeID());
    EXPECT_EQ(insert(kFirstOfPair), 0);
    std::int64_t revNbr = -1;
    // The second name's append continues the first name's list, hence number 1, and the log names
    // the node by the key that created it.
    const std::string log = CapturedLog([&] { revNbr = insert(kSecondOfPair); });
    EXPECT_EQ(revNbr, 1);
    EXPECT_TRUE(Logged(log,
                       "Inserted new content into -> (Node: 61257218126) - (Origianl Key Name: "
                       "k25083299) | (Current RevNbr.: 1)"))
        << log;
    const auto* node = tree_.Get(Key(kSecondOfPair));
    EXPECT_EQ(node, tree_.Get(Key(kFirstOfPair)));
    EXPECT_EQ(node->GetOrigKeyName(), kFirstOfPair);
}

TEST_F(TreeTest, MemberAndGet) {
    const auto missing = tree_.Member(Key("abc"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "Can not find a ressource with key name -> abc");
    EXPECT_EQ(tree_.Get(Key("abc")), nullptr);

    insert(kFirstOfPair);
    EXPECT_FALSE(tree_.Member(Key(kFirstOfPair)));
    // Membership goes by ID alone, so a name that was never inserted counts as a member once its
    // twin is there.
    EXPECT_FALSE(tree_.Member(Key(kSecondOfPair)));

    platform::Error error;
    // Repeats the miss from above, now with a node in the tree instead of an empty one.
    const std::string notMember = CapturedLog([&] { error = tree_.Member(Key("abc")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "Can not find a ressource with key name -> abc");
    EXPECT_TRUE(Logged(notMember,
                       "Tried to find a node, but it seems it is not a member -> (Node: "
                       "14418015260210) - (Origianl Key Name: abc)"))
        << notMember;

    // The log names the key of the request, not the name the node was created with.
    const std::string found = CapturedLog([&] { tree_.Get(Key(kSecondOfPair)); });
    EXPECT_TRUE(Logged(
        found, "Node found and returned -> (Node: 61257218126) - (Origianl Key Name: k39946644)"))
        << found;
}

TEST_F(TreeTest, GetModelOrDefaultChoosesByPosition) {
    for (int i = 0; i < 3; ++i) {
        insert("abc", "{\"i\":" + std::to_string(i) + "}");
    }
    const auto* node = tree_.Get(Key("abc"));
    struct Case {
        std::optional<std::int64_t> revNbr;
        std::string data;  // empty: the range error
    };
    // Without a number the newest revision is returned. The values -1 and 3 lie just outside the
    // valid range 0 to 2 of the three revisions.
    const std::vector<Case> cases = {
        {0, "{\"i\":0}"}, {1, "{\"i\":1}"}, {2, "{\"i\":2}"}, {std::nullopt, "{\"i\":2}"},
        {-1, ""},         {3, ""},
    };
    for (const auto& c : cases) {
        const auto [model, error] = node->GetModelOrDefault(c.revNbr);
        if (c.data.empty()) {
            ASSERT_TRUE(error);
            EXPECT_EQ(*error,
                      "Can not find the revision number - Valid range for this key -> 0 - 2");
            continue;
        }
        ASSERT_FALSE(error) << *error;
        EXPECT_EQ(model.Data(), c.data);
        EXPECT_EQ(model.RevNbr(), c.revNbr.value_or(2));
    }
}

TEST_F(TreeTest, DelClearsTheListButKeepsTheNode) {
    insert("abc");
    insert("abc");
    // Taken before the clear, so that the test can read it after its list is gone.
    const auto kept = tree_.Get(Key("abc"))->GetModelOrDefault(std::nullopt).first;

    platform::Error error;
    const std::string log = CapturedLog([&] { error = tree_.Del(Key("abc")); });
    EXPECT_FALSE(error);
    EXPECT_TRUE(
        Logged(log, "Deleted all datas of -> (Node: 14418015260210) - (Origianl Key Name abc)"))
        << log;
    EXPECT_FALSE(std::filesystem::exists(pathOf(kAbcId)));
    // Clearing empties the node but does not unlink it, so the key is still a member and only
    // reading a revision fails.
    EXPECT_FALSE(tree_.Member(Key("abc")));
    // A revision handed out before stays readable.
    EXPECT_EQ(kept.Data(), "{\"v\":1}");

    for (const auto revNbr : {std::optional<std::int64_t>(), std::optional<std::int64_t>(0)}) {
        const auto deleted = modelError("abc", revNbr);
        ASSERT_TRUE(deleted);
        EXPECT_EQ(
            *deleted,
            "The container with the name \"abc\" existed once, but its contents were deleted");
    }

    // A second clear is an error and is logged, unlike reading, which reports that the contents
    // were deleted.
    const std::string again = CapturedLog([&] { error = tree_.Del(Key("abc")); });
    const std::string empty =
        "The container with the key \"abc\" is empty, there is nothing to delete in it";
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, empty);
    EXPECT_TRUE(Logged(again, empty)) << again;

    // Numbering starts over after a clear: the new revision is 0, not 2, and the new file holds
    // nothing of the old list.
    EXPECT_EQ(insert("abc"), 0);
    EXPECT_EQ(storedRevNbrs(kAbcId), std::vector<std::int64_t>{0});
}

TEST_F(TreeTest, DelWhoseRemovalFailsChangesNothing) {
    insert("abc");
    // With its file already gone, the node's removal from storage fails. The clear must then leave
    // the revision in memory, so number 0 is still the newest afterwards.
    std::filesystem::remove(pathOf(kAbcId));
    platform::Error error;
    const std::string log = CapturedLog([&] { error = tree_.Del(Key("abc")); });
    const std::string text =
        "Internal storage problem, can not delete node with -> (ID: 14418015260210) | (Key name: "
        "abc)";
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, text);
    EXPECT_TRUE(Logged(log, text)) << log;
    EXPECT_EQ(newestRevNbr("abc"), 0);
}

TEST_F(TreeTest, FailedSaveOnTheFirstAppendLeavesAnAbsentList) {
    // This directory does not exist, so the save fails, and it does so before the key has any
    // revision.
    useStorage(dir_ / "missing");
    std::pair<std::int64_t, platform::Error> result;
    const std::string log = CapturedLog([&] { result = tree_.Insert(Key("abc"), Revision("{}")); });
    // The message names the number the append would have taken and the newest one present; -1
    // stands for a list without revisions.
    const std::string text =
        "A storage medium error prevented the creation of the new revision -> (Rev: 0) -> "
        "(Current: -1)";
    // A failed append returns 0, which is also the number of a successful first append, so callers
    // have to look at the error to tell them apart.
    EXPECT_EQ(result.first, 0);
    ASSERT_TRUE(result.second);
    EXPECT_EQ(*result.second, text);
    EXPECT_TRUE(Logged(log, text)) << log;
    EXPECT_FALSE(Logged(log, "Inserted new content"));

    // The node is linked even though its first save failed. Its list is absent, which reads like a
    // cleared one, and the retry below takes number 0 again.
    EXPECT_FALSE(tree_.Member(Key("abc")));
    const auto error = modelError("abc", std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error,
              "The container with the name \"abc\" existed once, but its contents were deleted");

    useStorage(dir_);
    EXPECT_EQ(insert("abc"), 0);
}

TEST_F(TreeTest, FailedSaveOnTheFourthAppendKeepsTheThreeBefore) {
    for (int i = 0; i < 3; ++i) {
        insert("abc");
    }
    const std::string before = readFile(pathOf(kAbcId));
    useStorage(dir_ / "missing");
    const auto [revNbr, error] = tree_.Insert(Key("abc"), Revision("{}"));
    // The number returned is 0 although the append was to become revision 3; the attempted number
    // appears only in the message.
    EXPECT_EQ(revNbr, 0);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error,
              "A storage medium error prevented the creation of the new revision -> (Rev: 3) -> "
              "(Current: 2)");
    // The failed revision must not be visible in memory, neither as the newest nor under number 3,
    // and the file must keep its exact bytes.
    EXPECT_EQ(newestRevNbr("abc"), 2);
    EXPECT_TRUE(modelError("abc", 3));
    EXPECT_EQ(readFile(pathOf(kAbcId)), before);

    useStorage(dir_);
    // The number of the failed append is used again, so the stored list has no gap.
    EXPECT_EQ(insert("abc"), 3);
    EXPECT_EQ(storedRevNbrs(kAbcId), (std::vector<std::int64_t>{0, 1, 2, 3}));
}

TEST_F(TreeTest, AnUnknownDriverDuringAnAppendOrClearChangesNothing) {
    insert("abc");
    insert("abc");
    const std::string before = readFile(pathOf(kAbcId));
    const std::string unknown =
        "Unknown store system driver - Please check the VAR -serde_driver- in your config file";
    useStorage(dir_, "bogus");

    // An unknown driver raises a panic instead of returning an error, so the append is left by an
    // exception. Revision 1 stays the newest and position 2 stays out of range.
    EXPECT_EQ(panicText([&] { tree_.Insert(Key("abc"), Revision("{}")); }), unknown);
    EXPECT_EQ(newestRevNbr("abc"), 1);
    EXPECT_TRUE(modelError("abc", 2));
    // For a new key the node is linked before the save is tried, so the key becomes a member
    // without any revision to read.
    EXPECT_EQ(panicText([&] { tree_.Insert(Key("key273"), Revision("{}")); }), unknown);
    EXPECT_FALSE(tree_.Member(Key("key273")));
    EXPECT_TRUE(modelError("key273", std::nullopt));

    // Del raises here, so there is no error value to look at.
    EXPECT_EQ(panicText([&] { static_cast<void>(tree_.Del(Key("abc"))); }), unknown);
    EXPECT_EQ(newestRevNbr("abc"), 1);
    EXPECT_EQ(readFile(pathOf(kAbcId)), before);

    // The node's lock was released on the way out.
    useStorage(dir_);
    // A lock still held would block this append. The numbers go on from what was kept: 2 for the
    // key with two revisions, 0 for the one whose first append failed.
    EXPECT_EQ(insert("abc"), 2);
    EXPECT_EQ(insert("key273"), 0);
}

TEST_F(TreeTest, SearchLooksAtTopLevelMembersByExactName) {
    insert("abc", R"({"a":1,"n":null,"o":{"inner":2},"s":"x","é":[true]})");
    const auto [model, error] = tree_.Get(Key("abc"))->GetModelOrDefault(std::nullopt);
    ASSERT_FALSE(error);
    struct Case {
        std::string name;
        std::string value;  // empty: not found
    };
    // Values come back as JSON text, so the string keeps its quotes. "inner" exists only one level
    // down, "A" differs in case and "x" is a value rather than a name, so all three are not found.
    const std::vector<Case> cases = {
        {"a", "1"},     {"n", "null"},   {"o", "{\"inner\":2}"},
        {"s", "\"x\""}, {"é", "[true]"}, {"inner", ""},
        {"A", ""},      {"", ""},        {"x", ""},
    };
    for (const auto& c : cases) {
        const auto [value, searchError] = model.Search(c.name);
        if (c.value.empty()) {
            ASSERT_TRUE(searchError) << c.name;
            // The escaped bytes belong to the expected message; retyping the text without them
            // breaks the comparison.
            EXPECT_EQ(*searchError,
                      "There is no element in the values \xE2\x80\x8B\xE2\x80\x8Bmap "
                      "with this name -> " +
                          c.name);
            continue;
        }
        EXPECT_FALSE(searchError) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }

    // Content that is not an object has no members, so searching it gives the error, even for a
    // name equal to its text.
    insert("key273", "null");
    const auto nullContent = tree_.Get(Key("key273"))->GetModelOrDefault(std::nullopt).first;
    EXPECT_EQ(nullContent.Data(), "null");
    EXPECT_TRUE(nullContent.Search("null").second);
}

TEST_F(TreeTest, InsertContainerLinksNodesAndDropsADuplicateId) {
    tree_.InsertContainer(CreateContainerFromSource(treeTest::Document(5, "five", {"{}"})));
    tree_.InsertContainer(CreateContainerFromSource(treeTest::Document(3, "three", {})));
    // The report before the duplicate arrives is the reference: the second node with ID 5 must
    // change no link.
    const std::string report = tree_.GetBtreeStruct();
    std::string log = CapturedLog([&] {
        tree_.InsertContainer(
            CreateContainerFromSource(treeTest::Document(5, "other", {"{}", "{}"})));
    });
    // Dropping the duplicate is silent. The first node keeps its place and name, although the
    // later one has two revisions.
    EXPECT_EQ(log, "");
    EXPECT_EQ(tree_.GetBtreeStruct(), report);
    EXPECT_EQ(tree_.Get(treeTest::fixedKey(5, "x"))->GetOrigKeyName(), "five");
    EXPECT_EQ(tree_.Get(treeTest::fixedKey(3, "x"))->GetOrigKeyName(), "three");
    // InsertContainer links nodes without saving them, so no file appears for ID 5.
    EXPECT_FALSE(std::filesystem::exists(pathOf(5)));
}

// Inserts ids[begin, end) medians first, the order in which InsertContainer balances a tree.
void insertMediansFirst(bTreeHandling::btree& tree, const std::vector<std::int64_t>& ids,
                        std::size_t begin, std::size_t end) {
    if (begin == end) {
        return;
    }
    // With an even count the upper of the two middle entries is taken: for the range 0 to 6 that
    // is index 3, leaving 0 to 3 for the left half and 4 to 6 for the right.
    const std::size_t middle = begin + (end - begin) / 2;
    tree.InsertContainer(CreateContainerFromSource(treeTest::Document(ids[middle], "n", {"{}"})));
    insertMediansFirst(tree, ids, begin, middle);
    insertMediansFirst(tree, ids, middle + 1, end);
}

// Keeps the order of the IDs as given and does not sort them, so the tests can also pass on lists
// that have to be refused.
std::vector<std::unique_ptr<bTreeHandling::nodeContainer>> decoded(
    const std::vector<std::int64_t>& ids, bTreeHandling::loadArena& arena) {
    std::vector<std::unique_ptr<bTreeHandling::nodeContainer>> nodes;
    nodes.reserve(ids.size());
    for (const std::int64_t id : ids) {
        nodes.push_back(CreateContainerFromSource(treeTest::Document(id, "n", {"{}"}), &arena));
    }
    return nodes;
}

TEST_F(TreeTest, SortedNodesLinkedInOnePassMakeTheTreeOfMediansFirst) {
    // The counts cover an empty list, full levels such as 7 and 31, and sizes next to them that
    // leave the lowest level incomplete.
    for (const std::size_t count : {0, 1, 2, 3, 6, 7, 8, 31, 100}) {
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < count; ++i) {
            // The IDs run -50, -47, -44 and so on. The first 18 are below the root's ID 2, so
            // counts up to 8 fill only its left side, while 100 puts 18 nodes left and 82 right.
            ids.push_back(static_cast<std::int64_t>(i) * 3 - 50);
        }
        const std::int64_t rootID = 2;  // not among the ids
        // Number of IDs below the root's, which is also the index where the right side begins.
        const auto rootSide = static_cast<std::size_t>(
            std::lower_bound(ids.begin(), ids.end(), rootID) - ids.begin());
        bTreeHandling::btree expected;
        expected.InsertContainer(CreateContainerFromSource(treeTest::Document(rootID, "r", {})));
        // The root is already fixed and need not be a median, so each side is balanced on its own.
        insertMediansFirst(expected, ids, 0, rootSide);
        insertMediansFirst(expected, ids, rootSide, ids.size());

        bTreeHandling::loadArena arena;
        bTreeHandling::btree linked;
        linked.InsertContainer(CreateContainerFromSource(treeTest::Document(rootID, "r", {})));
        auto nodes = decoded(ids, arena);
        ASSERT_TRUE(linked.LinkSortedBelowRoot(nodes)) << count;
        // Equal reports mean equal links, since each row names a node's children; no ID here is 0,
        // which a report would leave out.
        EXPECT_EQ(linked.GetBtreeStruct(), expected.GetBtreeStruct()) << count;
    }
}

// The root has ID 5 in these cases. A refusal has to come before any node is linked, even when the
// first nodes of the list would fit.
TEST_F(TreeTest, SortedLinkingRefusesNodesThatDoNotFitAndLinksNothing) {
    const struct {
        std::vector<std::int64_t> ids;
        bool emptySlot;
    } cases[] = {
        {{1, 3, 2}, false},  // out of order
        {{1, 2, 2}, false},  // a duplicate
        {{1, 5, 7}, false},  // the root's own ID
        {{1, 2, 7}, true},   // a document that was not decoded
    };
    for (const auto& c : cases) {
        bTreeHandling::loadArena arena;
        bTreeHandling::btree tree;
        tree.InsertContainer(CreateContainerFromSource(treeTest::Document(5, "r", {})));
        auto nodes = decoded(c.ids, arena);
        if (c.emptySlot) {
            // An empty slot stands for a document that failed to decode, and it makes the whole
            // batch unusable.
            nodes[1].reset();
        }
        EXPECT_FALSE(tree.LinkSortedBelowRoot(nodes));
        // Only the root's row may remain, without branch members, and the caller's list keeps its
        // length.
        EXPECT_EQ(tree.GetBtreeStruct(), R"([{"node_id":5,"is_root_node":true}])");
        EXPECT_EQ(nodes.size(), c.ids.size());
    }
    bTreeHandling::btree withChildren;
    withChildren.InsertContainer(CreateContainerFromSource(treeTest::Document(5, "r", {})));
    withChildren.InsertContainer(CreateContainerFromSource(treeTest::Document(9, "n", {})));
    std::vector<std::unique_ptr<bTreeHandling::nodeContainer>> none;
    // The root must have no children yet. Even an empty list is refused here, while the same list
    // is accepted below a bare root, as the count of 0 in the test before shows.
    EXPECT_FALSE(withChildren.LinkSortedBelowRoot(none));
}

// Nodes cut from an arena behave like any other: appends replace their loaded list, and the
// tree or a dropped duplicate destroys them without freeing arena memory.
TEST_F(TreeTest, NodesFromAnArenaTakeAppendsAndAreDestroyedLikeOthers) {
    bTreeHandling::loadArena arena;
    const treeTest::fixedKey key(7, "seven");
    tree_.InsertContainer(CreateContainerFromSource(treeTest::Document(4, "four", {"{}"}), &arena));
    std::vector<std::unique_ptr<bTreeHandling::nodeContainer>> nodes;
    nodes.push_back(
        CreateContainerFromSource(treeTest::Document(7, "seven", {"{\"a\":1}"}), &arena));
    ASSERT_TRUE(tree_.LinkSortedBelowRoot(nodes));
    // Held across the appends below, which replace the list it was read from; its content must
    // still be readable afterwards.
    const auto [loaded, loadedError] = tree_.Get(key)->GetModelOrDefault(0);
    ASSERT_FALSE(loadedError);
    for (int i = 1; i <= 3; ++i) {
        const auto [revNbr, error] =
            tree_.Insert(key, Revision("{\"v\":" + std::to_string(i) + "}"));
        ASSERT_FALSE(error) << *error;
        EXPECT_EQ(revNbr, i);
    }
    // The file holds the loaded revision 0 followed by the three appended ones, so the first save
    // after loading writes the old content too.
    EXPECT_EQ(storedRevNbrs(7), (std::vector<std::int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(loaded.Data(), "{\"a\":1}");
    // ID 7 is taken, so this node is dropped and destroyed inside the call.
    tree_.InsertContainer(CreateContainerFromSource(treeTest::Document(7, "dup", {"{}"}), &arena));
    // Destroys an arena node through a pointer to its interface, a path that neither the tree nor
    // the dropped duplicate covers.
    std::unique_ptr<bTreeHandling::IHandelWithNodes> viaInterface =
        CreateContainerFromSource(treeTest::Document(8, "eight", {"{}"}), &arena);
    viaInterface.reset();
    EXPECT_EQ(tree_.Get(key)->GetOrigKeyName(), "seven");
}

TEST_F(TreeTest, APresentButEmptyListHasNoRevisionAndCanBeCleared) {
    // The file is written first because a clear fails when there is no file to remove.
    writeFile(pathOf(3), treeTest::Document(3, "three", {}));
    tree_.InsertContainer(CreateContainerFromSource(readFile(pathOf(3))));
    const treeTest::fixedKey key(3, "three");
    for (const auto revNbr : {std::optional<std::int64_t>(0), std::optional<std::int64_t>()}) {
        const auto error = tree_.Get(key)->GetModelOrDefault(revNbr).second;
        ASSERT_TRUE(error);
        // The upper end of the range is the count minus one, hence "0 - -1" for a list that is
        // present but empty. An absent list gives the other message, as seen after the clear
        // below.
        EXPECT_EQ(*error, "Can not find the revision number - Valid range for this key -> 0 - -1");
    }
    // A present list can be cleared even with no revisions in it; only an absent one is refused as
    // having nothing to delete.
    EXPECT_FALSE(tree_.Del(key));
    EXPECT_FALSE(std::filesystem::exists(pathOf(3)));
    const auto error = tree_.Get(key)->GetModelOrDefault(std::nullopt).second;
    ASSERT_TRUE(error);
    EXPECT_EQ(*error,
              "The container with the name \"three\" existed once, but its contents were deleted");
}

TEST_F(TreeTest, DelOfAKeyThatIsNotThere) {
    insert("abc");
    // The tree is not empty, so the search passes an existing node before it gives up. The text is
    // the one Member gives for an unknown key.
    EXPECT_EQ(tree_.Del(Key("key273")), "Can not find a ressource with key name -> key273");
}

TEST(NewBtree, IsTheProcessWideTree) {
    // Compares addresses, so a copy of the tree with equal contents would not pass.
    EXPECT_EQ(&bTreeHandling::NewBtree(), &bTreeHandling::binTree);
    EXPECT_EQ(&bTreeHandling::NewBtree(), &bTreeHandling::NewBtree());
}

}  // namespace
