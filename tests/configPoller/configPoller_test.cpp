/*
 * Drives the config poller with fake sources whose digest and readability the test thread can
 * change while it runs. Registration takes a first digest of the sources; a background task then
 * takes new ones pass after pass and calls UpdateConfig where the digest differs. The tests follow
 * progress through the digest counter and read the reloads from a shared log. Logs and sources
 * live on the heap and are not freed, because the task goes on using them after a test returns.
 */
#include "utils/configPoller/configPoller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/panic.hpp"

namespace {

using namespace std::chrono_literals;

// Records the order in which readers were reloaded, across readers.
struct ReloadLog {
    // Guards entries, which the poller thread appends to while the test thread reads.
    std::mutex mutex;
    std::vector<std::string> entries;

    void add(const std::string& entry) {
        std::lock_guard lock(mutex);
        entries.push_back(entry);
    }
    // Returns a copy made under the lock, so the caller can compare it while reloads continue.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

// A source whose content is a number; the poller task keeps a pointer for the life of the
// process, so the fakes are never freed.
class FakeSource : public configPoller::IUpdateConfig {
  public:
    FakeSource(std::string name, ReloadLog& log) : name_(std::move(name)), log_(log) {}

    platform::digest::Md5Sum GetMd5Sum() override {
        // Counted before the possible throw, so failed attempts count as well.
        ++digests_;
        if (unreadable_) {
            throw platform::process::Panic("Cannot read file", "No such file or directory");
        }
        // Digests the decimal text of the number, so equal content gives an equal digest.
        return platform::digest::Md5(std::to_string(content_.load()));
    }
    [[nodiscard]] platform::Error UpdateConfig() override {
        log_.add(name_ + ":" + std::to_string(content_.load()));
        // Returning an error every time lets the tests show that the poller does not act on it.
        return "ignored error";
    }

    // Atomic because the test thread and the poller thread both access these without a lock.
    std::atomic<int> content_{0};
    std::atomic<bool> unreadable_{false};
    std::atomic<int> digests_{0};

  private:
    std::string name_;
    ReloadLog& log_;
};

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    // One last check covers a condition that became true during the final sleep.
    return condition();
}

// Waits for the poller to finish at least two more passes over the source.
void waitPasses(FakeSource& source) {
    // Two, because the first new digest may belong to a pass still under way; once the second is
    // counted, the comparison and any reload after the first are done.
    const int seen = source.digests_.load();
    ASSERT_TRUE(eventually([&] { return source.digests_.load() >= seen + 2; }));
}

TEST(RegisterReaders, EmptyListRaises) {
    try {
        configPoller::RegisterReaders(60, {});
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "No list of configReaders has been defined!");
    }
}

TEST(RegisterReaders, DigestFailureAtRegistrationPropagates) {
    auto* log = new ReloadLog;
    auto* source = new FakeSource("a", *log);
    source->unreadable_ = true;
    // The first digest is taken on the calling thread, so its exception reaches the caller.
    EXPECT_THROW(configPoller::RegisterReaders(10ms, {source}), std::runtime_error);
    // Three intervals of 10ms, enough for a task started by mistake to raise the count above 1.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(source->digests_.load(), 1) << "no task may run after a failed registration";
}

TEST(ObserveChanges, SameContentNoReloadAndOneReloadPerChange) {
    auto* log = new ReloadLog;
    auto* source = new FakeSource("a", *log);
    configPoller::RegisterReaders(5ms, {source});
    waitPasses(*source);
    EXPECT_TRUE(log->snapshot().empty());

    source->content_ = 1;
    ASSERT_TRUE(eventually([&] { return log->snapshot().size() == 1; }));
    // Later passes must find nothing new: if the returned error kept the old digest in place,
    // every pass would reload again.
    waitPasses(*source);
    EXPECT_EQ(log->snapshot(), std::vector<std::string>{"a:1"})
        << "the ignored error must not cause another reload";
}

TEST(ObserveChanges, ChangedAndChangedBackBetweenPassesNoReload) {
    auto* log = new ReloadLog;
    auto* source = new FakeSource("a", *log);
    configPoller::RegisterReaders(200ms, {source});
    // One digest comes from registration and the second from the first pass, so both writes below
    // fall into the 200ms pause that follows.
    ASSERT_TRUE(eventually([&] { return source->digests_.load() >= 2; }));
    source->content_ = 2;
    source->content_ = 0;
    waitPasses(*source);
    // Only the digests seen by passes are compared, so 0 to 2 and back to 0 looks unchanged.
    EXPECT_TRUE(log->snapshot().empty());
}

TEST(ObserveChanges, SeveralReadersReloadInRegistrationOrder) {
    auto* log = new ReloadLog;
    auto* first = new FakeSource("first", *log);
    auto* second = new FakeSource("second", *log);
    auto* third = new FakeSource("third", *log);
    // Change all three between passes: the long interval leaves the change to one pass.
    configPoller::RegisterReaders(300ms, {first, second, third});
    // The third source is registered last, so its second digest marks the end of the first pass.
    ASSERT_TRUE(eventually([&] { return third->digests_.load() >= 2; }));
    // Changed in a different order from registration, so the log cannot match by following the
    // order of the changes.
    third->content_ = 7;
    first->content_ = 7;
    second->content_ = 7;
    ASSERT_TRUE(eventually([&] { return log->snapshot().size() == 3; }));
    EXPECT_EQ(log->snapshot(), (std::vector<std::string>{"first:7", "second:7", "third:7"}));
}

TEST(ObserveChanges, IntervalZeroRunsPassesWithoutPause) {
    auto* log = new ReloadLog;
    auto* source = new FakeSource("a", *log);
    configPoller::RegisterReaders(0, {source});
    // Must be reached within the five seconds that eventually allows.
    ASSERT_TRUE(eventually([&] { return source->digests_.load() > 1000; }));
    source->content_ = 3;
    ASSERT_TRUE(eventually([&] { return log->snapshot().size() == 1; }));
}

TEST(ObserveChanges, UnreadableSourceDoesNotEndThePoller) {
    auto* log = new ReloadLog;
    auto* broken = new FakeSource("broken", *log);
    auto* healthy = new FakeSource("healthy", *log);
    configPoller::RegisterReaders(5ms, {broken, healthy});
    ::testing::internal::CaptureStderr();
    broken->unreadable_ = true;
    // Registered after the broken source, so its reload shows that the failure did not cut the
    // pass short.
    healthy->content_ = 1;
    ASSERT_TRUE(eventually([&] { return log->snapshot().size() == 1; }));
    waitPasses(*healthy);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("The config poller could not check a config source -> Cannot read file\" "
                          "reason=\"No such file or directory\""),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("level=warning"), std::string::npos) << logged;

    broken->content_ = 5;
    broken->unreadable_ = false;
    ASSERT_TRUE(eventually([&] { return log->snapshot().size() == 2; }));
    // The digest from before the failures, of content 0, is still the one compared against, so the
    // source reloads once it is readable with content 5.
    EXPECT_EQ(log->snapshot(), (std::vector<std::string>{"healthy:1", "broken:5"}));
}

}  // namespace

// Poller tasks run until the process ends; leaving without static destructors keeps them from
// meeting a torn-down digest library.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // _Exit does not flush stdio buffers, so test output still held there would be lost.
    std::fflush(nullptr);
    std::_Exit(status);
}
