#pragma once
// Start-up: applies the records of the storage journal to the tree after the node files were
// loaded, one at a time in journal order. An append whose revision the node's file already holds
// is passed over; one that repeats a number applied from the journal replaces that revision and
// what followed it (a write whose sync failed was redone); one that would leave a gap does not
// fit. A clear makes the list absent, and from then on nothing of the node's file counts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "platform/process/error.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/serdeHandling/journalRecord.hpp"

namespace bTreeHandling {

class journalReplay {
  public:
    explicit journalReplay(btree& tree) : tree_(tree) {}

    // The node's state after the record, or why the record does not fit.
    std::pair<std::shared_ptr<const serdeHandling::IStoredState>, platform::Error> Apply(
        const serdeHandling::journalRecord& record);

  private:
    nodeContainer& nodeFor(const serdeHandling::journalRecord& record);

    btree& tree_;
    // Per node replayed so far: how many of its revisions came from its file.
    std::unordered_map<std::int64_t, std::size_t> fromFile_;
};

}  // namespace bTreeHandling
