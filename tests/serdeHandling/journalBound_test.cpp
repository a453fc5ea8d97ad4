// The storage journal's size limit while its saver is held back: writers wait at the limit, the
// saver's progress lets them on, and the clean stop releases those still waiting. One journal
// per process, so one test in this binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "storeSettings.hpp"
#include "tessaran_utils/serdeHandling/journal.hpp"
#include "tessaran_utils/serdeHandling/storageDirectory.hpp"
#include "tessaran_utils/serdeHandling/storageOptions.hpp"

namespace serdeHandling {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kLimit = 64 << 10;
constexpr std::size_t kWriters = 8;
const std::string kRevision(200, 'r');
// Records written by writers already past the check may go beyond the limit.
constexpr std::uint64_t kSlack = kWriters * 512;

// Holds the saver: a document is handed out only while the gate is open.
class gate {
  public:
    void Set(bool open) {
        {
            std::lock_guard lock(mutex_);
            open_ = open;
        }
        changed_.notify_all();
    }
    void Pass() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
};

gate saverGate;

class heldState : public IStoredState {
  public:
    explicit heldState(std::int64_t nodeID) : nodeID_(nodeID) {}
    std::int64_t GetNodeID() const override { return nodeID_; }
    std::optional<std::string> Document() const override {
        saverGate.Pass();
        return "{\"node\":" + std::to_string(nodeID_) + "}";
    }

  private:
    std::int64_t nodeID_;
};

class freshNode : public IHandelSerialization {
  public:
    explicit freshNode(std::int64_t nodeID, std::string revision = kRevision)
        : nodeID_(nodeID), key_(std::to_string(nodeID)), revision_(std::move(revision)) {}
    std::int64_t GetNodeID() const override { return nodeID_; }
    std::string Marshal() const override { return {}; }
    std::optional<nodeChange> Change() const override {
        return nodeChange{false, 0, key_, revision_, std::make_shared<heldState>(nodeID_)};
    }

  private:
    std::int64_t nodeID_;
    std::string key_;
    std::string revision_;
};

template <typename Condition>
bool waitFor(Condition condition, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One append of a fresh node, through the one-step save or the staged steps in turn.
platform::Error append(std::int64_t nodeID) {
    const freshNode node(nodeID);
    if (nodeID % 2 == 0) {
        return saveToJournal(node);
    }
    if (platform::Error full = AwaitJournalRoom()) {
        return full;
    }
    const stagedWrite written = writeToJournal(node);
    if (written.error) {
        return written.error;
    }
    awaitJournal(written);
    settleInJournal(written, nodeID, node.Change()->after);
    return std::nullopt;
}

class JournalBound : public storeTest::StoreDirTest {
  protected:
    // Runs kWriters threads appending fresh nodes from `first` on until `stop`; counts the
    // successful and failed appends.
    void startWriters(std::int64_t first) {
        for (std::size_t t = 0; t < kWriters; ++t) {
            writers_.emplace_back([this, t, first] {
                for (std::int64_t id = first + static_cast<std::int64_t>(t); !stop_;
                     id += kWriters) {
                    (append(id) ? failed_ : done_).fetch_add(1);
                }
            });
        }
    }
    void joinWriters() {
        stop_ = true;
        for (std::thread& writer : writers_) {
            writer.join();
        }
        writers_.clear();
        stop_ = false;
    }
    // Whether the appends stop within a few seconds (none finished for a while): the writers
    // wait at the limit.
    bool awaitStall() {
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (std::int64_t seen = -1; seen != done_.load();) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            seen = done_.load();
            std::this_thread::sleep_for(300ms);
        }
        return true;
    }
    std::uint64_t journalOnDisk() const {
        std::uint64_t total = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            std::error_code removed;  // by the saver meanwhile
            const std::uintmax_t size = entry.file_size(removed);
            if (IsJournalFile(entry.path().filename().string()) && !removed) {
                total += size;
            }
        }
        return total;
    }

    std::vector<std::thread> writers_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> done_{0};
    std::atomic<std::int64_t> failed_{0};
};

TEST_F(JournalBound, WritersWaitAtTheLimitForTheSaverAndTheCleanStop) {
    UseStorageOptions({true, true, kLimit});
    LockStorage();
    StartJournal();
    std::atomic<bool> sampling{true};
    // A sample is taken and counted under the lock, so that one begun before a reset (which may
    // have listed a file removed since) never counts after it.
    std::mutex sampleLock;
    std::uint64_t highest = 0;
    const auto takeHighest = [&] {
        std::lock_guard lock(sampleLock);
        return std::exchange(highest, 0);
    };
    std::thread sampler([&] {
        while (sampling) {
            {
                std::lock_guard lock(sampleLock);
                highest = std::max({highest, JournalBytes(), journalOnDisk()});
            }
            std::this_thread::sleep_for(1ms);
        }
    });

    // Held back, the saver lets nothing go: the writers stop at the limit.
    saverGate.Set(false);
    startWriters(1);
    EXPECT_TRUE(awaitStall());
    const std::int64_t stalledAt = done_.load();
    EXPECT_GT(stalledAt, 0);
    EXPECT_EQ(failed_.load(), 0);
    EXPECT_LE(JournalBytes(), kLimit + kSlack);
    EXPECT_LE(journalOnDisk(), kLimit + kSlack);

    // The saver's saves make room, and the writers go on.
    saverGate.Set(true);
    EXPECT_TRUE(waitFor([&] { return done_.load() > 4 * stalledAt; }, 20s));
    joinWriters();
    EXPECT_EQ(failed_.load(), 0);

    // One record larger than the limit: the writes after it wait for its file to be saved, not
    // for a next record that would leave that file.
    EXPECT_LE(takeHighest(), kLimit + kSlack);
    EXPECT_FALSE(saveToJournal(freshNode(500'000, std::string(2 * kLimit, 'x'))));
    std::thread after([] { EXPECT_FALSE(append(500'002)); });
    EXPECT_TRUE(waitFor([] { return JournalBytes() < kLimit; }, 10s));
    after.join();
    done_ += 2;
    takeHighest();

    // Waiting again, they are released by the clean stop, which the saver finishes once let on.
    saverGate.Set(false);
    startWriters(1'000'000);
    EXPECT_TRUE(awaitStall());
    std::thread stopper([] { StopJournal(); });
    EXPECT_TRUE(waitFor([&] { return failed_.load() > 0; }, 20s));
    saverGate.Set(true);
    stopper.join();
    joinWriters();
    sampling = false;
    sampler.join();

    EXPECT_LE(takeHighest(), kLimit + kSlack);
    EXPECT_EQ(journalOnDisk(), 0U);
    std::size_t nodeFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        nodeFiles += entry.path().extension() == ".json" ? 1 : 0;
    }
    EXPECT_EQ(static_cast<std::int64_t>(nodeFiles), done_.load());
}

}  // namespace
}  // namespace serdeHandling

// The storage lock's watch task runs until the process ends; leaving without static destructors
// keeps it from meeting torn-down settings.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::fflush(nullptr);
    std::_Exit(status);
}
