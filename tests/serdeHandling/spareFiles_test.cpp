/*
 * Checks that saves reuse the files they replace, called spares, without mixing up documents,
 * modes or hard links. The tests save through one storageDirectory, either singly or through a
 * nodeFileBatch, and read the results back by path. A save over a node file leaves the replaced
 * file under a temporary name, and a later save of any node may write into it. Single saves empty
 * the spare at once, while a batch does so in Commit. Releasing storage_ removes the spares, so
 * the tests that check this end their batch first.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tessaran_utils/serdeHandling/fileSystemDriver.hpp"
#include "tessaran_utils/serdeHandling/storageDirectory.hpp"
#include "tests/serdeHandling/storeSettings.hpp"

namespace {

using serdeHandling::storeNodeFile;

// Unsynced saves into a directory held open, as the server makes them.
class HeldStoreTest : public storeTest::StoreDirTest {
  protected:
    void SetUp() override {
        StoreDirTest::SetUp();
        const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        storage_ = std::make_shared<serdeHandling::storageDirectory>(
            dir_.string(), std::make_shared<serdeHandling::heldDirectory>(fd, dir_.string()));
    }

    // The assertion leaves only this helper, so a test goes on after a failed save and may report
    // follow-up failures.
    void save(std::int64_t nodeID, const std::string& document) {
        ASSERT_FALSE(storeNodeFile(*storage_, nodeID, document, false)) << nodeID;
    }
    std::vector<std::string> spares() const {
        std::vector<std::string> names;
        for (const std::string& name : entries()) {
            if (serdeHandling::IsLeftoverTemporary(name)) {
                names.push_back(name);
            }
        }
        return names;
    }
    static mode_t modeOf(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        // Keeps the permission bits and drops the file type, so the result compares directly with
        // values such as 0604.
        return info.st_mode & 07777;
    }

    static ino_t inodeOf(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_ino;
    }
    // Expects exactly one spare. With none it returns an empty text too, but the failure is
    // already recorded by then.
    std::string spareContent() const {
        const std::vector<std::string> names = spares();
        EXPECT_EQ(names.size(), 1u);
        return names.empty() ? "" : readFile((dir_ / names[0]).string());
    }

    std::shared_ptr<serdeHandling::storageDirectory> storage_;
};

TEST_F(HeldStoreTest, SavesOverNodeFilesLeaveExactDocumentsAndTheirSparesGoWithTheDirectory) {
    const std::string longer = "{\"node_id\":7,\"data_container\":[\"a long first document\"]}";
    save(7, longer);
    // The first save had nothing to replace; this one leaves the file with the long document as
    // the only spare.
    save(7, "{}");
    EXPECT_EQ(readFile(pathOf(7)), "{}");
    ASSERT_EQ(spares().size(), 1u);
    EXPECT_EQ(spares()[0].rfind(".save-7-", 0), 0u) << spares()[0];
    // Saving twice leaves no trace of the first document.
    EXPECT_EQ(readFile((dir_ / spares()[0]).string()), "");

    // The spare that held the longer document becomes node 8's file holding only its own.
    save(8, "[1]");
    // The first save of node 8 used up the spare, and this one leaves a new one. The save of node
    // 7 below takes that and leaves its own old file, so the count is 1 again.
    save(8, "[1,2]");
    EXPECT_EQ(readFile(pathOf(8)), "[1,2]");
    save(7, "{\"v\":3}");
    EXPECT_EQ(readFile(pathOf(7)), "{\"v\":3}");
    EXPECT_EQ(spares().size(), 1u);

    storage_.reset();
    EXPECT_EQ(entries(), (std::vector<std::string>{"7.json", "8.json"}));
}

// The mode belongs to the node, not to the inode. Nodes 1 and 2 trade files through the spare, so
// each save has to give the file it takes the mode of the node file it replaces.
TEST_F(HeldStoreTest, ANodeFileKeepsItsModeWhateverTheSpareHeld) {
    save(1, "{}");
    save(2, "{}");
    ASSERT_EQ(::chmod(pathOf(1).c_str(), 0604), 0);
    const mode_t created = modeOf(pathOf(2));
    save(1, "{\"a\":1}");
    EXPECT_EQ(modeOf(pathOf(1)), 0604);
    save(2, "{\"b\":2}");  // into the spare that held node 1's file
    EXPECT_EQ(modeOf(pathOf(2)), created);
    save(1, "{\"a\":2}");
    EXPECT_EQ(modeOf(pathOf(1)), 0604);
    EXPECT_EQ(readFile(pathOf(1)), "{\"a\":2}");
}

// The replaced file is also the backup, so emptying it or writing into it would destroy the old
// document. The two saves of node 4 would show it if that file had been kept as a spare.
TEST_F(HeldStoreTest, AHardLinkToANodeFileKeepsTheOldDocument) {
    save(3, "{\"old\":true}");
    const std::string backup = (dir_ / "backup").string();
    ASSERT_EQ(::link(pathOf(3).c_str(), backup.c_str()), 0);
    save(3, "{\"new\":1}");
    save(4, "{}");
    save(4, "{\"other\":1}");
    EXPECT_EQ(readFile(pathOf(3)), "{\"new\":1}");
    EXPECT_EQ(readFile(backup), "{\"old\":true}");
    EXPECT_EQ(readFile(pathOf(4)), "{\"other\":1}");
}

TEST_F(HeldStoreTest, ASpareRemovedMeanwhileIsReplacedByANewOne) {
    save(5, "{}");
    save(5, "{\"v\":1}");
    ASSERT_EQ(spares().size(), 1u);
    // Taken away behind the store's back: the next save has to cope with a spare that is no longer
    // there. The one spare counted afterwards is the file which that save replaced.
    std::filesystem::remove(dir_ / spares()[0]);
    save(5, "{\"v\":2}");
    EXPECT_EQ(readFile(pathOf(5)), "{\"v\":2}");
    EXPECT_EQ(spares().size(), 1u);
}

TEST_F(HeldStoreTest, ConcurrentSavesShareTheSpares) {
    constexpr int kThreads = 8;
    constexpr int kNodesEach = 4;
    constexpr int kRounds = 100;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (int n = 0; n < kNodesEach; ++n) {
                    // Each thread has four ids of its own, 0 to 3 for the first and 28 to 31 for
                    // the last, so a node has one writer and its last round is known.
                    const std::int64_t id = t * kNodesEach + n;
                    // The length goes from 0 to 600 fill characters and back, so a short document
                    // written into a longer spare would show any rest of the old one. Round 99
                    // gives 99 % 7 = 1, thus 100 characters and "99".
                    save(id, std::string(static_cast<std::size_t>(round % 7) * 100, 'x') +
                                 std::to_string(round));
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::int64_t id = 0; id < kThreads * kNodesEach; ++id) {
        EXPECT_EQ(readFile(pathOf(id)), std::string(((kRounds - 1) % 7) * 100, 'x') + "99");
    }
    // A thread has one save under way at a time, so no more than eight spares are ever needed at
    // once.
    EXPECT_LE(spares().size(), static_cast<std::size_t>(kThreads));
    storage_.reset();
    EXPECT_TRUE(spares().empty());
    EXPECT_EQ(entries().size(), static_cast<std::size_t>(kThreads * kNodesEach));
}

// The saver's synced saves go through spares: the node file's inode comes back with every second
// save, and the spare holds nothing once the batch's directory sync is done.
TEST_F(HeldStoreTest, ABatchSwapsSparesSoThatNoInodeIsMadePerSave) {
    save(7, "{\"v\":0}");
    const ino_t first = inodeOf(pathOf(7));
    serdeHandling::nodeFileBatch batch(storage_);
    for (int v = 1; v <= 3; ++v) {
        ASSERT_FALSE(batch.Store(7, "{\"v\":" + std::to_string(v) + "}"));
        ASSERT_FALSE(batch.Commit());
        EXPECT_EQ(readFile(pathOf(7)), "{\"v\":" + std::to_string(v) + "}");
        EXPECT_EQ(spareContent(), "");
        // Two files take turns: version 1 goes into a new file and leaves the first as the spare,
        // version 2 goes back into the first, and version 3 into the other.
        EXPECT_EQ(inodeOf(pathOf(7)) == first, v % 2 == 0) << v;
    }
}

// The saver's batch: until its directory sync the spares keep the replaced documents, since a
// power cut could still give the node names back to them; a save that fails leaves the others
// and the node's old file alone.
TEST_F(HeldStoreTest, ABatchEmptiesItsSparesOnlyAfterItsDirectorySync) {
    save(1, "old one");
    save(2, "old two");
    save(3, "gone soon");
    const std::filesystem::path blocker = pathOf(4);
    // A file can not be renamed over a directory, so only the save of node 4 fails.
    std::filesystem::create_directory(blocker);  // the rename over it fails
    {
        serdeHandling::nodeFileBatch batch(storage_);
        ASSERT_FALSE(batch.Store(1, std::string("new one")));
        ASSERT_FALSE(batch.Store(2, std::string("new two")));
        // No document means that the node's file is removed. This leaves no spare, which is why
        // only two are found below.
        ASSERT_FALSE(batch.Store(3, std::nullopt));
        ASSERT_FALSE(batch.Store(5, std::string("fresh")));
        ASSERT_FALSE(batch.Store(6, std::nullopt));  // never had a file
        EXPECT_TRUE(batch.Store(4, std::string("blocked")));

        EXPECT_EQ(readFile(pathOf(1)), "new one");
        EXPECT_EQ(readFile(pathOf(2)), "new two");
        EXPECT_EQ(readFile(pathOf(5)), "fresh");
        EXPECT_FALSE(std::filesystem::exists(pathOf(3)));
        std::vector<std::string> held;
        for (const std::string& name : spares()) {
            held.push_back(readFile((dir_ / name).string()));
        }
        // Sorted by content, so the check does not depend on how the spares are named.
        std::sort(held.begin(), held.end());
        EXPECT_EQ(held, (std::vector<std::string>{"old one", "old two"}));

        ASSERT_FALSE(batch.Commit());
        for (const std::string& name : spares()) {
            EXPECT_EQ(readFile((dir_ / name).string()), "") << name;
        }
        // Commit empties the spares but keeps them for later saves.
        EXPECT_EQ(spares().size(), 2u);
    }
    EXPECT_TRUE(std::filesystem::is_directory(blocker));
    storage_.reset();
    EXPECT_EQ(entries(), (std::vector<std::string>{"1.json", "2.json", "4.json", "5.json"}));
}

// Batches saved from several threads at once, as the saver does, with one Commit each.
TEST_F(HeldStoreTest, ConcurrentStoresOfABatchShareOneCommit) {
    constexpr int kNodes = 64;
    for (int id = 0; id < kNodes; ++id) {
        save(id, "0");
    }
    serdeHandling::nodeFileBatch batch(storage_);
    for (int round = 1; round <= 3; ++round) {
        std::vector<std::thread> threads;
        threads.reserve(4);
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                // The threads take every fourth id, so a node is stored once per round and no two
                // threads meet on one.
                for (int id = t; id < kNodes; id += 4) {
                    EXPECT_FALSE(batch.Store(id, std::to_string(round)));
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        // Called after the join, when all 64 saves of the round are in. Only then are the replaced
        // files free for the next round, so the first round can not reuse its own.
        ASSERT_FALSE(batch.Commit());
    }
    for (int id = 0; id < kNodes; ++id) {
        EXPECT_EQ(readFile(pathOf(id)), "3");
    }
    for (const std::string& name : spares()) {
        EXPECT_EQ(readFile((dir_ / name).string()), "") << name;
    }
    // The first round made a spare per save; the later rounds used them again.
    EXPECT_EQ(spares().size(), static_cast<std::size_t>(kNodes));
}

}  // namespace
