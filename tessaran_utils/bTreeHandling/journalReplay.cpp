/*
 * Replays journal records onto the tree in two phases. First every record is planned against the
 * lists the nodes show now, which yields a new list or an error; only when all fit are the lists
 * published and the snapshots taken. A map remembers per node how far its file reached, which
 * tells an append the file already holds from one that is out of step.
 */
#include "tessaran_utils/bTreeHandling/journalReplay.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <unordered_set>

namespace bTreeHandling {
namespace {

constexpr const char* kGap = "revision {} of node {} follows {} revisions";
constexpr const char* kNotOne = "the record of node {} holds {} revisions";
constexpr const char* kCompactNothing =
    "a compaction before revision {} of node {} that holds revisions up to {}";
constexpr const char* kTwice = "the batch changes node {} twice";

}  // namespace

// A node the tree does not know yet is linked at once with an absent list, and stays linked even
// if its record then turns out not to fit.
nodeContainer& journalReplay::nodeFor(const serdeHandling::journalRecord& record) {
    if (nodeContainer* node = tree_.find(record.nodeID)) {
        return *node;
    }
    std::unique_ptr<nodeContainer> fresh =
        nodeContainer::create(record.nodeID, record.keyName, revisionListRef());
    return *tree_.link(fresh).node;
}

platform::Error journalReplay::plan(const serdeHandling::journalRecord& record, step& planned) {
    nodeContainer& node = nodeFor(record);
    planned.node = &node;
    revisionListRef current = node.acquireList();
    const std::int64_t next = current ? current->NextNumber() : 0;
    // Only the first record of a node sets this value. With revisions 0 to 4 loaded it is 5 and
    // stays 5 while replayed appends move `next` on, so a second record numbered 5 is an error,
    // not a repeat to pass over.
    const std::int64_t fromFile = fromFile_.try_emplace(record.nodeID, next).first->second;
    planned.list = current;
    if (record.clear) {
        planned.list = revisionListRef();
        planned.changes = true;
        return std::nullopt;
    }
    if (record.compact) {
        // The number must lie below the next one, so at least the newest revision survives.
        if (!current || record.revNbr >= next) {
            return fmt::format(kCompactNothing, record.revNbr, record.nodeID, next - 1);
        }
        const std::int64_t first = current->FirstNumber();
        // The difference turns a number into an index: with first 3 and a record at 5, the list is
        // kept from index 2. At or before the first, nothing is left to drop and the record passes
        // without a change.
        if (record.revNbr > first) {
            planned.list =
                revisionList::From(*current.Get(), static_cast<std::size_t>(record.revNbr - first));
            planned.changes = true;
        }
        return std::nullopt;
    }
    if (record.revNbr >= 0 && record.revNbr < fromFile) {
        return std::nullopt;
    }
    if (record.revNbr < 0 || record.revNbr != next) {
        return fmt::format(kGap, record.revNbr, record.nodeID, next);
    }
    revisionListRef added;
    try {
        // The record holds a bare revision while the decoder takes an array, hence the brackets;
        // the count is checked afterwards because the text could hold several or none.
        added = decodeRevisionArray("[" + record.revision + "]");
    } catch (const std::exception& e) {
        return e.what();
    }
    if (added->Count() != 1) {
        return fmt::format(kNotOne, record.nodeID, added->Count());
    }
    planned.list = nodeContainer::appendedPieces(current.Get(), added->At(0));
    planned.changes = true;
    return std::nullopt;
}

std::pair<std::shared_ptr<const serdeHandling::IStoredState>, platform::Error> journalReplay::Apply(
    const serdeHandling::journalRecord& record) {
    // A batch of one, so on success there is exactly one state to take.
    auto [states, unfit] = ApplyTogether({record});
    if (unfit) {
        return {nullptr, std::move(unfit)};
    }
    return {std::move(states.front()), std::nullopt};
}

std::pair<std::vector<std::shared_ptr<const serdeHandling::IStoredState>>, platform::Error>
journalReplay::ApplyTogether(const std::vector<serdeHandling::journalRecord>& records) {
    std::vector<step> steps(records.size());
    std::unordered_set<std::int64_t> seen;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Planning reads published lists, so a second record for the same node would be planned
        // without the effect of the first.
        if (!seen.insert(records[i].nodeID).second) {
            return {{}, fmt::format(kTwice, records[i].nodeID)};
        }
        if (auto unfit = plan(records[i], steps[i])) {
            return {{}, unfit};
        }
    }
    std::vector<std::shared_ptr<const serdeHandling::IStoredState>> states;
    states.reserve(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        step& planned = steps[i];
        if (planned.changes) {
            planned.node->publish(planned.list);
        }
        if (records[i].clear) {
            // Numbering starts at 0 again after a clear; with the old value, new appends would be
            // taken for ones the file holds. Done here and not while planning, so that a refused
            // batch leaves it alone.
            fromFile_[records[i].nodeID] = 0;
        }
        states.push_back(planned.node->snapshotWith(std::move(planned.list)));
    }
    return {std::move(states), std::nullopt};
}

}  // namespace bTreeHandling
