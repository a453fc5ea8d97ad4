#pragma once
// The key store: an unbalanced binary search tree of nodes ordered by node ID that only grows,
// and its controller. Walks are iterative, so a tree as deep as it has nodes works. Readers take
// no lock: child links are atomic and set once by compare-and-swap; a node's appends and clears
// are serialised by its own write lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/process/error.hpp"
#include "tessaran_utils/bTreeHandling/dataModel.hpp"
#include "tessaran_utils/bTreeHandling/nodeContainer.hpp"
#include "tessaran_utils/keyNameHandling/keyNameToIdConverter.hpp"

namespace bTreeHandling {

class IBtreeController {
  public:
    virtual ~IBtreeController() = default;
    // Clears the key's revisions and removes its file.
    virtual platform::Error Del(const keyNameHandling::IHandelWithIds& nodeCtx) = 0;
    // The key's node, or nullptr when it is not in the tree; the tree keeps ownership.
    virtual const IHandelWithNodes* Get(const keyNameHandling::IHandelWithIds& nodeCtx) const = 0;
    // The tree structure report: compact JSON.
    virtual std::string GetBtreeStruct() const = 0;
    // Appends a copy of the revision to the key's node, creating the node when it is missing;
    // returns the new revision number.
    virtual std::pair<std::int64_t, platform::Error> Insert(
        const keyNameHandling::IHandelWithIds& nodeCtx, const DataModel& data) = 0;
    // Links a complete node (from CreateContainerFromSource); one whose ID is in the tree
    // already is dropped.
    virtual void InsertContainer(std::unique_ptr<IHandelWithNodes> ct) = 0;
    virtual platform::Error Member(const keyNameHandling::IHandelWithIds& nodeCtx) const = 0;
};

class btree final : public IBtreeController {
  public:
    constexpr btree() = default;
    btree(const btree&) = delete;
    btree& operator=(const btree&) = delete;
    ~btree() override;

    platform::Error Del(const keyNameHandling::IHandelWithIds& nodeCtx) override;
    const IHandelWithNodes* Get(const keyNameHandling::IHandelWithIds& nodeCtx) const override;
    std::string GetBtreeStruct() const override;
    std::pair<std::int64_t, platform::Error> Insert(const keyNameHandling::IHandelWithIds& nodeCtx,
                                                    const DataModel& data) override;
    void InsertContainer(std::unique_ptr<IHandelWithNodes> ct) override;
    platform::Error Member(const keyNameHandling::IHandelWithIds& nodeCtx) const override;

  private:
    friend class journalReplay;
    struct linkResult {
        nodeContainer* node;  // the node with the ID
        bool linked;          // whether it is the fresh node, which the tree now owns
        bool asRoot;
    };

    // The child on the side of nodeID, and in `branch` its link. Both links are read before the
    // comparison decides, so that a deep walk waits for one memory access per node, not two.
    static nodeContainer* childToward(nodeContainer& node, std::int64_t nodeID,
                                      std::atomic<nodeContainer*>*& branch);
    nodeContainer* find(std::int64_t nodeID) const;
    // Links `fresh` where the walk by its ID ends, unless a node with that ID is there already.
    linkResult link(std::unique_ptr<nodeContainer>& fresh);

    std::atomic<nodeContainer*> root_{nullptr};
};

// The process-wide tree.
extern btree binTree;

IBtreeController& NewBtree();

}  // namespace bTreeHandling
