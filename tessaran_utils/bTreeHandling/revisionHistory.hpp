#pragma once
// A snapshot of a node's revisions for listing them without their contents. It holds the list
// it was taken from, so it stays valid while the node is appended to or cleared.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessaran_utils/bTreeHandling/revisionList.hpp"

namespace bTreeHandling {

struct revisionSummary {
    std::int64_t RevNbr;
    std::string_view CreatedAt;   // a JSON string; empty when the revision has no metadata
    std::string_view RemoteAddr;  // a JSON string; empty when the revision has no metadata
    std::size_t Size;             // bytes of the content as a read returns it
};

class RevisionHistory {
  public:
    RevisionHistory() = default;
    explicit RevisionHistory(revisionListRef list) : list_(std::move(list)) {}

    // 0 also for a cleared key.
    std::size_t Count() const { return list_ ? list_->Count() : 0; }
    // The number of the oldest revision held: 0 unless a compaction dropped older ones. The
    // revision numbered n is At(n - First()).
    std::int64_t First() const;
    // position < Count().
    revisionSummary At(std::size_t position) const;

  private:
    revisionListRef list_;
};

}  // namespace bTreeHandling
