#pragma once
// Where the tree tells of the changes it makes visible to readers, for a change feed. A node
// tells of each change under its write lock once readers can see it, so one key's changes come
// in the order readers see them. With a shared store, the follower tells of the store's changes
// in the order of its change record instead, once it has brought them into the tree.
#include <cstdint>
#include <optional>
#include <string_view>

#include "tessaran_utils/bTreeHandling/dataModel.hpp"

namespace bTreeHandling {

struct visibleChange {
    std::string_view keyName;  // lives as long as the process: nodes are never freed
    bool clear = false;
    std::int64_t revNbr = -1;  // append: the revision's number
    // append: the revision; none when it was cleared again before the follower saw it.
    std::optional<DataModel> revision;
};

class IChangeSink {
  public:
    virtual ~IChangeSink() = default;
    virtual void Published(const visibleChange& change) = 0;
    // Changes were made that cannot be told (the shared store's record was pruned before the
    // follower read it, or a node could not be brought in step).
    virtual void Lost() = 0;
};

// Set once, before the tree is shared; null (the default): nothing is told.
void SetPublishSink(IChangeSink* sink);
void SetFollowSink(IChangeSink* sink);
IChangeSink* PublishSink();
IChangeSink* FollowSink();

}  // namespace bTreeHandling
