#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "tessaran_utils/bTreeHandling/nodeContainer.hpp"

namespace bTreeHandling {

// The view of a node that the save or remove operation gets during an append, a clear, a
// compaction or a batch: the node with the list that is about to be published (none for a clear).
class stagedNode final : public serdeHandling::IHandelSerialization {
  public:
    stagedNode(const nodeContainer& node, const revisionList* list,
               std::optional<std::int64_t> compactBefore = std::nullopt)
        : node_(node), list_(list), compactBefore_(compactBefore) {}
    std::int64_t GetNodeID() const override;
    std::string Marshal() const override;
    std::optional<serdeHandling::nodeChange> Change() const override;

  private:
    const nodeContainer& node_;
    const revisionList* list_;
    std::optional<std::int64_t> compactBefore_;  // a compaction: the revisions dropped
};

}  // namespace bTreeHandling
