#pragma once
// Start-up: applies the records of the storage journal to the tree after the node files were
// loaded, in journal order; the records of a batch together, all or none. An append whose
// revision the node's file already holds is passed over; one of any other number than the next
// does not fit (a failed sync ends the process, so no number is ever written twice). A clear
// makes the list absent, and from then on nothing of the node's file counts. A compaction drops
// the revisions before its number; `revisions_keep` applies to the replayed appends as to new ones.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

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
    // The states of the nodes after the records (one node each), or why one of them does not
    // fit, when none was applied.
    std::pair<std::vector<std::shared_ptr<const serdeHandling::IStoredState>>, platform::Error>
    ApplyTogether(const std::vector<serdeHandling::journalRecord>& records);

  private:
    // What one record makes of its node's list; `changes` false: it is passed over.
    struct step {
        nodeContainer* node = nullptr;
        revisionListRef list;
        bool changes = false;
    };
    nodeContainer& nodeFor(const serdeHandling::journalRecord& record);
    platform::Error plan(const serdeHandling::journalRecord& record, step& planned);

    btree& tree_;
    // Per node replayed so far: the number after the revisions that came from its file.
    std::unordered_map<std::int64_t, std::int64_t> fromFile_;
};

}  // namespace bTreeHandling
