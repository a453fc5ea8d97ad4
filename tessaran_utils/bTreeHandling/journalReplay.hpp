#pragma once
// Start-up: applies the records of the storage journal to the tree after the node files were
// loaded, one at a time in journal order. An append whose revision the node's file already holds
// is passed over; one of any other number than the next does not fit (a failed sync ends the
// process, so no number is ever written twice). A clear makes the list absent, and from then on
// nothing of the node's file counts.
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
