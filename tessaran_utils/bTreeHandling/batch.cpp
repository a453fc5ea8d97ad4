/*
 * Applies several puts and deletes as one step: all of them are stored and shown to readers, or
 * none is. ApplyBatch checks the batch, sorts it by node ID and collects the nodes; batchCommit
 * then locks them, judges the conditions, builds the new revision lists, hands all of them to the
 * store in one call and publishes them after it succeeds. Vectors are indexed by the position in
 * the request, while `order` gives the sequence in which nodes are visited. Readers stay in step
 * through a sequence count that is odd while lists are being swapped.
 */
#include "tessaran_utils/bTreeHandling/batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>

#include "platform/logging/logging.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/bTreeHandling/stagedAppends.hpp"
#include "tessaran_utils/bTreeHandling/stagedNode.hpp"
#include "tessaran_utils/bTreeHandling/storeMetrics.hpp"

namespace bTreeHandling {
namespace {

constexpr const char* kInserted =
    "Inserted new content into -> (Node: {}) - (Origianl Key Name: {}) | (Current RevNbr.: {})";
constexpr const char* kDeleted = "Deleted all datas of -> (Node: {}) - (Origianl Key Name {})";
// Bounds the retries of a batch that other servers keep beating to a revision number.
constexpr int kBatchAttempts = 100;

// The publishing gate. A batch publishes the lists of its nodes one after the other; a reader
// that took one of them and then (in a later request, say) another must not find the second one
// old. So a batch publishes between two steps of a sequence count, odd meanwhile, and a reader
// waits while it is odd before it takes a list: having seen a list of the batch it cannot find
// the count even again before the batch is done. Publishers take turns by a mutex; both sides
// hold the odd count for a few pointer swaps only, so readers spin. A reader of several keys
// reads again when the count moved (ReadConsistently).
std::atomic<std::uint64_t> publishing{0};
std::mutex publishers;

// Returns the count once it is even: 6 is returned at once, 7 makes the thread yield and look
// again. The acquire load pairs with the publisher's second increment, so the lists swapped before
// it are visible.
std::uint64_t evenSequence() {
    for (;;) {
        const std::uint64_t seen = publishing.load(std::memory_order_acquire);
        if ((seen & 1) == 0) {
            return seen;
        }
        std::this_thread::yield();
    }
}

}  // namespace

void waitOutBatchPublishing() {
    static_cast<void>(evenSequence());
}

// `read` may run several times, so it has to start its results afresh on each call. If it began at
// 4 and a batch went by, the count is 5 or 6 and the read is repeated.
void ReadConsistently(const std::function<void()>& read) {
    for (;;) {
        const std::uint64_t before = evenSequence();
        read();
        if (publishing.load(std::memory_order_acquire) == before) {
            return;
        }
    }
}

// One batch while it holds its nodes' write locks.
class batchCommit {
  public:
    // Keeps a reference to the operations, so the caller's vector must outlive this object.
    batchCommit(const std::vector<batchOperation>& operations, std::vector<std::size_t> order,
                std::vector<nodeContainer*> nodes)
        : operations_(operations), order_(std::move(order)), nodes_(std::move(nodes)) {}

    batchOutcome Run() {
        // Ascending node IDs give all batches the same lock order. One batch over nodes 3 and 7
        // and another over 7 and 3 both begin with 3, so neither can hold what the other waits
        // for.
        for (const std::size_t i : order_) {
            nodes_[i]->writeLock_.lock();
        }
        batchOutcome outcome = runLocked();
        for (auto i = order_.rbegin(); i != order_.rend(); ++i) {
            nodes_[*i]->writeLock_.unlock();
        }
        return outcome;
    }

  private:
    batchOutcome refusal(batchStatus status, std::size_t i, platform::Error error) const {
        batchOutcome outcome;
        outcome.Status = status;
        outcome.Failed = i;
        outcome.KeyName = operations_[i].Key->GetKeyStrName();
        outcome.Error = std::move(error);
        return outcome;
    }

    // Judges every condition and builds the lists after the batch; a refusal when one fails.
    std::optional<batchOutcome> prepare(std::vector<revisionListRef>& after) const {
        // Goes by node ID, not by request order: if operation 0 on node 9 and operation 1 on node
        // 4 would both be refused, operation 1 is the one reported.
        for (const std::size_t i : order_) {
            const batchOperation& operation = operations_[i];
            const revisionList* current = nodes_[i]->dataContainer_.load(std::memory_order_acquire);
            if (operation.Condition) {
                if (auto refused = (*operation.Condition)(nodeContainer::newestStamp(current))) {
                    return refusal(batchStatus::kRefused, i, std::move(refused));
                }
            }
            // A null list means that the node holds no content, so there is nothing to delete.
            if (operation.Clear && current == nullptr) {
                return refusal(batchStatus::kMissing, i,
                               fmt::format(kBatchNothingToClear, operation.Key->GetKeyStrName()));
            }
            // The new lists sit in `after` alone until published() hands them over, so a refusal
            // at a later operation leaves the nodes as they were. An empty reference stands for a
            // cleared node.
            after[i] = operation.Clear ? revisionListRef()
                                       : nodeContainer::appended(current, operation.Data);
        }
        return std::nullopt;
    }

    batchOutcome runLocked() {
        for (const std::size_t i : order_) {
            stagedAppends::DrainLocked(*nodes_[i]);
            // Another server may have stored revisions since this one last heard of the node.
            if (serdeHandling::DatabaseStore() &&
                nodes_[i]->dataContainer_.load(std::memory_order_acquire) == nullptr) {
                // Just nodes without a list are asked for here; a list that is present but
                // outdated shows up when the store reports the revision as taken.
                if (platform::Error unread = nodes_[i]->refreshLocked()) {
                    return unavailable(std::move(unread));
                }
            }
        }
        const serdeHandling::BatchOperation store = serdeHandling::BatchDriverFactory();
        SaveMetrics& saves = ProcessSaveMetrics();
        // Ends by a return inside the body. When the store reports a revision as taken, the nodes
        // are refreshed and the round starts over, with conditions judged anew on the fresh lists;
        // the 100th such report is handled as a failure.
        for (int attempt = 1;; ++attempt) {
            // Built new in each round, since lists from the round before were based on outdated
            // ones.
            std::vector<revisionListRef> after(operations_.size());
            if (std::optional<batchOutcome> refused = prepare(after)) {
                return std::move(*refused);
            }
            std::vector<stagedNode> views;
            // `changed` holds pointers into `views`; without the reserved room a later
            // emplace_back could move the elements and leave them dangling.
            views.reserve(order_.size());
            std::vector<const serdeHandling::IHandelSerialization*> changed;
            for (const std::size_t i : order_) {
                views.emplace_back(*nodes_[i], after[i].Get());
                changed.push_back(&views.back());
            }
            const platform::Error failed = store(changed);
            // Counts each attempt, while failures counts just the final one: a batch beaten twice
            // and then stored adds 3 saves and no failure.
            saves.saves.Add();
            // Publishing waits for the store's success, so readers do not see revisions that were
            // not stored.
            if (!failed) {
                return published(after);
            }
            if (*failed == serdeHandling::kRevisionTaken && attempt < kBatchAttempts) {
                if (platform::Error unread = refreshAll()) {
                    return unavailable(std::move(unread));
                }
                continue;
            }
            saves.failures.Add();
            // Tells a store that cannot be reached from one that failed, as the two are different
            // statuses for the caller.
            if (serdeHandling::StoreUnavailable(*failed)) {
                return unavailable(failed);
            }
            platform::logging::Info(kBatchStoreFailed);
            batchOutcome outcome;
            outcome.Status = batchStatus::kFailed;
            outcome.Error = kBatchStoreFailed;
            return outcome;
        }
    }

    static batchOutcome unavailable(platform::Error error) {
        batchOutcome outcome;
        outcome.Status = batchStatus::kUnavailable;
        outcome.Error = std::move(error);
        return outcome;
    }

    // Refreshes all nodes because the store's error does not say whose revision was taken. Stops
    // at the first node that cannot be read.
    platform::Error refreshAll() {
        for (const std::size_t i : order_) {
            if (platform::Error unread = nodes_[i]->refreshLocked()) {
                return unread;
            }
        }
        return std::nullopt;
    }

    batchOutcome published(std::vector<revisionListRef>& after) {
        batchOutcome outcome;
        // Deletes keep the -1. For a put, a list whose next number is 5 has just gained revision
        // 4. The numbers are read before the lists are moved out below.
        outcome.RevNbrs.resize(operations_.size(), -1);
        for (const std::size_t i : order_) {
            if (after[i]) {
                outcome.RevNbrs[i] = after[i]->NextNumber() - 1;
            }
        }
        {
            // Without turns, two publishers could raise the count from 4 to 6 while both are still
            // swapping, and readers would take the even number for a quiet moment.
            const std::lock_guard turn(publishers);
            publishing.fetch_add(1, std::memory_order_acq_rel);
            for (const std::size_t i : order_) {
                nodes_[i]->publish(std::move(after[i]));
            }
            publishing.fetch_add(1, std::memory_order_acq_rel);
        }
        // Logged after the count is even again, so that waiting readers do not spin through the
        // log calls.
        for (const std::size_t i : order_) {
            const nodeContainer& node = *nodes_[i];
            if (operations_[i].Clear) {
                platform::logging::Infof(kDeleted, node.nodeID_, node.GetOrigKeyName());
            } else {
                platform::logging::Infof(kInserted, node.nodeID_, node.GetOrigKeyName(),
                                         outcome.RevNbrs[i]);
            }
        }
        return outcome;
    }

    const std::vector<batchOperation>& operations_;
    const std::vector<std::size_t> order_;  // the operations by ascending node ID
    // Indexed like the operations, not by node ID.
    const std::vector<nodeContainer*> nodes_;
};

batchOutcome btree::ApplyBatch(const std::vector<batchOperation>& operations) {
    batchOutcome outcome;
    // The status for the checks on the batch itself; later refusals overwrite it.
    outcome.Status = batchStatus::kInvalid;
    if (operations.empty()) {
        outcome.Error = kBatchEmpty;
        return outcome;
    }
    if (operations.size() > kMaxBatchOperations) {
        outcome.Error = kBatchTooLarge;
        return outcome;
    }
    std::vector<std::size_t> order(operations.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return operations[a].Key->GetNodeID() < operations[b].Key->GetNodeID();
    });
    // After sorting, equal IDs are neighbours. IDs 9, 4, 9 sort to positions 1, 0, 2, and the
    // clash of 0 and 2 is reported at the later one, 2. Two operations on one node would lock it
    // twice and build both lists from the same current one.
    for (std::size_t k = 1; k < order.size(); ++k) {
        if (operations[order[k - 1]].Key->GetNodeID() == operations[order[k]].Key->GetNodeID()) {
            outcome.Failed = std::max(order[k - 1], order[k]);
            outcome.KeyName = operations[outcome.Failed].Key->GetKeyStrName();
            outcome.Error = fmt::format(kBatchSameKey, outcome.KeyName);
            return outcome;
        }
    }
    std::vector<nodeContainer*> nodes(operations.size());
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const batchOperation& operation = operations[i];
        auto [node, unread] = findOrAsk(operation.Key->GetNodeID());
        if (unread) {
            outcome.Status = batchStatus::kUnavailable;
            outcome.Error = std::move(unread);
            return outcome;
        }
        // This check and the next precede findOrCreate, so a refused operation does not create a
        // node for its own key.
        if (node == nullptr && operation.Clear) {
            outcome.Status = batchStatus::kMissing;
            outcome.Failed = i;
            outcome.KeyName = operation.Key->GetKeyStrName();
            outcome.Error = fmt::format(kBatchNothingToClear, outcome.KeyName);
            return outcome;
        }
        if (node == nullptr && operation.Condition) {
            // No stamp stands for a key without revisions. If the condition holds, prepare judges
            // it again under the lock, since another write may come in between.
            if (auto refused = (*operation.Condition)(std::nullopt)) {
                outcome.Status = batchStatus::kRefused;
                outcome.Failed = i;
                outcome.KeyName = operation.Key->GetKeyStrName();
                outcome.Error = std::move(refused);
                return outcome;
            }
        }
        nodes[i] = node != nullptr ? node : &findOrCreate(*operation.Key);
    }
    return batchCommit(operations, std::move(order), std::move(nodes)).Run();
}

compactOutcome btree::Compact(const keyNameHandling::IHandelWithIds& nodeCtx, std::int64_t before) {
    compactOutcome outcome;
    // Tested before the lookup, so with a database store the answer is "unsupported" even for a
    // key that does not exist.
    if (serdeHandling::DatabaseStore()) {
        outcome.Unsupported = true;
        outcome.Error = kCompactUnsupported;
        return outcome;
    }
    nodeContainer* node = find(nodeCtx.GetNodeID());
    if (node == nullptr) {
        outcome.Missing = true;
        outcome.Error = fmt::format(kCompactMissing, nodeCtx.GetKeyStrName());
        return outcome;
    }
    return node->compact(before);
}

}  // namespace bTreeHandling
