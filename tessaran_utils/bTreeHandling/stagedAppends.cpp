#include "tessaran_utils/bTreeHandling/stagedAppends.hpp"

#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "tessaran_utils/bTreeHandling/storeMetrics.hpp"

namespace bTreeHandling {

struct stagedAppend {
    std::int64_t revNbr = 0;
    revisionListRef list;  // the node's list with this append as the newest
    serdeHandling::stagedWrite written;
    const serdeHandling::StagedDriver* driver = nullptr;
    // Set under the node's write lock once the append is published; its waiter reads it without
    // the lock.
    std::atomic<bool> acknowledged{false};
};

namespace {

using chain = std::deque<std::shared_ptr<stagedAppend>>;  // oldest first, never empty

// Enough shards that appends to different keys rarely meet on one mutex.
constexpr std::size_t kShards = 64;

class chainTable {
  public:
    // The node's chain, null when it has none. References stay valid until the entry is erased.
    chain* Find(const nodeContainer& node) {
        shard& mine = shardOf(node);
        std::lock_guard lock(mine.mutex);
        const auto found = mine.chains.find(&node);
        return found == mine.chains.end() ? nullptr : &found->second;
    }
    chain& Open(const nodeContainer& node) {
        shard& mine = shardOf(node);
        std::lock_guard lock(mine.mutex);
        return mine.chains[&node];
    }
    void Close(const nodeContainer& node) {
        shard& mine = shardOf(node);
        std::lock_guard lock(mine.mutex);
        mine.chains.erase(&node);
    }

  private:
    struct shard {
        std::mutex mutex;
        std::unordered_map<const nodeContainer*, chain> chains;
    };
    shard& shardOf(const nodeContainer& node) {
        return shards_[std::hash<const nodeContainer*>{}(&node) % kShards];
    }
    std::array<shard, kShards> shards_;
};

chainTable pendingChains;

}  // namespace

void stagedAppends::settleLocked(nodeContainer& node, const stagedAppend* until) {
    chain* appends = pendingChains.Find(node);
    while (appends != nullptr) {
        const std::shared_ptr<stagedAppend> oldest = appends->front();
        // Past `until`, appends whose syncs are done are settled too, so that their waiters,
        // woken by the same sync, find their outcome without queueing for the lock.
        const bool owed = until == nullptr || !until->acknowledged.load(std::memory_order_relaxed);
        if (!owed && !oldest->driver->synced(oldest->written)) {
            return;
        }
        oldest->driver->await(oldest->written);
        node.publish(oldest->list);
        oldest->driver->settle(oldest->written, node.nodeID_, node.snapshotWith(oldest->list));
        oldest->acknowledged.store(true, std::memory_order_release);
        appends->pop_front();
        if (appends->empty()) {
            pendingChains.Close(node);
            appends = nullptr;
        }
    }
}

conditionalOutcome stagedAppends::Append(nodeContainer& node, const DataModel& data,
                                         const serdeHandling::StagedDriver& driver) {
    SaveMetrics& saves = ProcessSaveMetrics();
    const auto saveStart = std::chrono::steady_clock::now();
    auto mine = std::make_shared<stagedAppend>();
    mine->driver = &driver;
    // Before the lock: the room it waits for is made by the saver, which needs this node's
    // pending appends settled, and settling them takes the lock.
    platform::Error full = driver.admit();
    {
        std::lock_guard lock(node.writeLock_);
        chain* appends = pendingChains.Find(node);
        const revisionList* tip = appends != nullptr
                                      ? appends->back()->list.Get()
                                      : node.dataContainer_.load(std::memory_order_acquire);
        mine->revNbr = tip == nullptr ? 0 : static_cast<std::int64_t>(tip->Count());
        if (full) {
            mine->written.error = std::move(full);
        } else {
            mine->list = nodeContainer::appended(tip, data);
            mine->written = node.writeStaged(driver, mine->list.Get());
            if (!mine->written.error) {
                (appends != nullptr ? *appends : pendingChains.Open(node)).push_back(mine);
            }
        }
    }
    if (!mine->written.error) {
        // Whoever settles the chain publishes this append; only then is it answered.
        driver.await(mine->written);
        if (!mine->acknowledged.load(std::memory_order_acquire)) {
            std::lock_guard lock(node.writeLock_);
            settleLocked(node, mine.get());
        }
        assert(mine->acknowledged.load(std::memory_order_relaxed));
    }
    saves.duration.Observe(std::chrono::steady_clock::now() - saveStart);
    saves.saves.Add();
    if (mine->written.error) {
        saves.failures.Add();
        return nodeContainer::saveFailed(mine->revNbr);
    }
    return node.inserted(mine->revNbr);
}

void stagedAppends::DrainLocked(nodeContainer& node) {
    settleLocked(node, nullptr);
}

}  // namespace bTreeHandling
