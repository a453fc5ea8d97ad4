// Appends through a two-step save whose writes fail now and then; meant for ThreadSanitizer builds
// too. The store is a stand-in for the journal: two "files" with a group commit each, so that a
// later record's sync can finish before an earlier one's, as after a rotation. Its syncs never
// fail: a failed sync ends the real store's process.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/serdeHandling/groupCommit.hpp"
#include "tests/bTreeHandling/treeTest.hpp"

namespace {

using treeTest::Key;
using treeTest::Revision;

struct fakeTicket {
    serdeHandling::groupCommit* file;
    serdeHandling::groupCommit::ticket round;
};

// The flushes take as long as `flush` does; every written record and settled document is kept.
struct fakeStore {
    std::function<void()> flush;
    std::function<bool()> writeFails = [] { return false; };
    serdeHandling::groupCommit files[2] = {serdeHandling::groupCommit([this] { return synced(); }),
                                           serdeHandling::groupCommit([this] { return synced(); })};
    std::atomic<std::uint64_t> writes{0};
    std::mutex mutex;
    std::vector<std::string> settled;  // the documents the saver would write, in settle order

    platform::Error synced() {
        flush();
        return std::nullopt;
    }
};

fakeStore* store = nullptr;

serdeHandling::stagedWrite fakeWrite(const serdeHandling::IHandelSerialization& node) {
    EXPECT_TRUE(node.Change());
    if (store->writeFails()) {
        return {nullptr, "write failed"};
    }
    const std::uint64_t n = store->writes++;
    serdeHandling::groupCommit& file = store->files[n % 3 == 2 ? 1 : 0];
    return {std::make_shared<fakeTicket>(fakeTicket{&file, file.Enlist()}), std::nullopt};
}

void fakeAwait(const serdeHandling::stagedWrite& written) {
    const auto& ticket = *static_cast<const fakeTicket*>(written.ticket.get());
    EXPECT_FALSE(ticket.file->Await(ticket.round));
}

// Takes the state by value as the driver's settle operation does.
void fakeSettle(const serdeHandling::stagedWrite&, std::int64_t,
                std::shared_ptr<const serdeHandling::IStoredState>
                    state) {  // NOLINT(performance-unnecessary-value-param)
    const auto document = state->Document();
    std::lock_guard lock(store->mutex);
    store->settled.push_back(document.value_or("absent"));
}

bool fakeSynced(const serdeHandling::stagedWrite& written) {
    return serdeHandling::groupCommit::Finished(
        static_cast<const fakeTicket*>(written.ticket.get())->round);
}

platform::Error fakeAdmit() {
    return std::nullopt;
}
constexpr serdeHandling::StagedDriver kFakeDriver{fakeAdmit, fakeWrite, fakeAwait, fakeSynced,
                                                  fakeSettle};

// A flush that, once armed, blocks until it is released; the flushes before and after it pass at
// once.
class heldFlush {
  public:
    void operator()() {
        std::unique_lock lock(mutex_);
        if (!std::exchange(armed_, false)) {
            return;
        }
        running_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }
    void Arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    void AwaitRunning() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return running_; });
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool running_ = false;
    bool released_ = false;
};

class StagedAppendsTest : public storeTest::StoreDirTest {
  protected:
    void SetUp() override {
        StoreDirTest::SetUp();
        store = &store_;
        serdeHandling::OverrideStagedDriver(&kFakeDriver);
    }
    void TearDown() override {
        serdeHandling::OverrideStagedDriver(nullptr);
        store = nullptr;
        StoreDirTest::TearDown();
    }

    // The contents of a document's revisions, in order.
    static std::vector<std::string> contents(const std::string& document) {
        std::vector<std::string> all;
        const auto node = bTreeHandling::CreateContainerFromSource(document);
        for (std::int64_t i = 0;; ++i) {
            const auto [model, error] = node->GetModelOrDefault(i);
            if (error) {
                return all;
            }
            EXPECT_EQ(model.RevNbr(), i);
            all.emplace_back(model.Data());
        }
    }

    fakeStore store_;
};

// An append whose write fails is answered at once, also while the append it was built on waits
// for its sync, and leaves no trace: the next append takes its number.
TEST_F(StagedAppendsTest, AFailedWriteIsAnsweredAtOnceAndTheNextAppendTakesItsNumber) {
    bTreeHandling::btree tree;
    heldFlush held;
    store_.flush = [&] { held(); };
    std::atomic<bool> writeFails{false};
    store_.writeFails = [&] { return writeFails.load(); };
    const auto key = Key("chain");
    treeTest::CapturedLog([&] {
        ASSERT_EQ(tree.Insert(key, Revision(R"({"v":0})")).first, 0);
        std::pair<std::int64_t, platform::Error> first;
        held.Arm();
        std::thread one([&] { first = tree.Insert(key, Revision(R"({"v":1})")); });
        held.AwaitRunning();
        // Built on revision 1, whose sync is running.
        writeFails = true;
        const platform::Error failed = tree.Insert(key, Revision(R"({"v":2})")).second;
        writeFails = false;
        EXPECT_EQ(*failed,
                  "A storage medium error prevented the creation of the new revision -> (Rev: 2) "
                  "-> (Current: 1)");
        held.Release();
        one.join();
        EXPECT_FALSE(first.second);
        EXPECT_EQ(first.first, 1);
        const auto [redone, error] = tree.Insert(key, Revision(R"({"v":20})"));
        EXPECT_FALSE(error);
        EXPECT_EQ(redone, 2);
    });
    const auto* node = dynamic_cast<const serdeHandling::IHandelSerialization*>(tree.Get(key));
    EXPECT_EQ(contents(node->Marshal()),
              (std::vector<std::string>{R"({"v":0})", R"({"v":1})", R"({"v":20})"}));
    // The saver gets each acknowledged state, never one with the failed write.
    ASSERT_EQ(store_.settled.size(), 3u);
    EXPECT_EQ(contents(store_.settled[1]), (std::vector<std::string>{R"({"v":0})", R"({"v":1})"}));
    EXPECT_EQ(store_.settled.back(), node->Marshal());
}

// A clear that comes while an append waits for its sync runs once the append is decided, so the
// append cannot bring back the list the clear removed.
TEST_F(StagedAppendsTest, AClearWaitsForThePendingAppendsOfItsKey) {
    bTreeHandling::btree tree;
    heldFlush held;
    store_.flush = [&] { held(); };
    const auto key = Key("cleared");
    treeTest::CapturedLog([&] {
        ASSERT_EQ(tree.Insert(key, Revision(R"({"v":0})")).first, 0);
        held.Arm();
        std::pair<std::int64_t, platform::Error> appended;
        std::thread append([&] { appended = tree.Insert(key, Revision(R"({"v":1})")); });
        held.AwaitRunning();
        // The stand-in store keeps no node files; the clear removes one.
        writeFile(pathOf(key.GetNodeID()), "{}");
        std::atomic<bool> clearDone{false};
        std::thread clear([&] {
            EXPECT_FALSE(tree.Del(key));
            clearDone = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(clearDone.load()) << "the clear did not wait for the pending append";
        held.Release();
        append.join();
        clear.join();
        EXPECT_EQ(appended.first, 1);
        EXPECT_FALSE(appended.second);
    });
    EXPECT_TRUE(tree.Get(key)->GetModelOrDefault(std::nullopt).second);
    const auto [again, error] = tree.Insert(key, Revision(R"({"v":2})"));
    EXPECT_FALSE(error);
    EXPECT_EQ(again, 0);
}

// Writers append to one key while writes fail now and then, a reader watches it and a
// conditional writer appends on what it read.
TEST_F(StagedAppendsTest, EveryAcknowledgedAppendIsPublishedWithoutGapsAndNothingElseIsSeen) {
    constexpr int kWriters = 8;
    constexpr int kAppends = 150;
    constexpr int kConditional = 100;
    store_.flush = [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
    std::atomic<int> writeCalls{0};
    store_.writeFails = [&] { return ++writeCalls % 37 == 0; };
    bTreeHandling::btree tree;
    const auto key = Key("hot");
    std::mutex mutex;
    std::map<std::int64_t, std::string> acknowledged;
    std::atomic<int> failed{0};
    const auto record = [&](std::int64_t revNbr, const platform::Error& error,
                            const std::string& body) {
        if (error) {
            ++failed;
            return;
        }
        std::lock_guard lock(mutex);
        EXPECT_TRUE(acknowledged.emplace(revNbr, body).second) << "number twice: " << revNbr;
    };
    std::atomic<bool> done{false};
    std::set<std::pair<std::int64_t, std::string>> seen;

    ::testing::internal::CaptureStderr();
    ASSERT_FALSE(tree.Insert(key, Revision(R"({"first":true})")).second);
    record(0, std::nullopt, R"({"first":true})");
    const bTreeHandling::IHandelWithNodes* node = tree.Get(key);
    std::thread reader([&] {
        while (!done.load()) {
            const auto [newest, error] = node->GetModelOrDefault(std::nullopt);
            ASSERT_FALSE(error);
            seen.emplace(newest.RevNbr(), std::string(newest.Data()));
        }
    });
    std::thread conditional([&] {
        // Each conditional append rewrites the node's file under the lock: a few are enough.
        for (int i = 0; i < kConditional && !done.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::int64_t newest = node->GetModelOrDefault(std::nullopt).first.RevNbr();
            const std::string body = fmt::format(R"({{"if":{}}})", i);
            const bTreeHandling::revisionCondition onNewest = [newest](const auto& now) {
                return now && now->Position == newest ? platform::Error()
                                                      : platform::Error("moved");
            };
            const auto outcome = tree.InsertIf(key, Revision(body), onNewest);
            if (!outcome.Refused) {
                record(outcome.RevNbr, outcome.Error, body);
            }
        }
    });
    std::vector<std::thread> writers;
    writers.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kAppends; ++i) {
                const std::string body = fmt::format(R"({{"i":{},"w":{}}})", i, w);
                const auto [revNbr, error] = tree.Insert(key, Revision(body));
                record(revNbr, error, body);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    done = true;
    reader.join();
    conditional.join();
    ::testing::internal::GetCapturedStderr();

    EXPECT_GT(failed.load(), 0) << "no append failed: the test shows nothing";
    const auto* stored = dynamic_cast<const serdeHandling::IHandelSerialization*>(node);
    const std::vector<std::string> published = contents(stored->Marshal());
    ASSERT_EQ(published.size(), acknowledged.size());
    std::size_t at = 0;
    for (const auto& [revNbr, body] : acknowledged) {
        ASSERT_EQ(revNbr, static_cast<std::int64_t>(at)) << "a gap before " << revNbr;
        EXPECT_EQ(published[at++], body);
    }
    for (const auto& [revNbr, body] : seen) {
        EXPECT_EQ(acknowledged[revNbr], body) << "seen but not acknowledged: " << revNbr;
    }
    for (const std::string& document : store_.settled) {
        const std::vector<std::string> saved = contents(document);
        for (std::size_t i = 0; i < saved.size(); ++i) {
            EXPECT_EQ(saved[i], acknowledged[static_cast<std::int64_t>(i)]) << "saved: " << i;
        }
    }
}

}  // namespace
