#pragma once
// Internal to the unit: the tree's nodes ordered by their key names in byte order, so that a
// page of keys costs a search and the page itself, not a walk over every node.
//
// An insert-only skip list. Entries are linked level by level with compare-and-swap and are never
// unlinked or freed while the index lives (nodes are never removed from the tree either), so
// readers walk it without a lock, never wait for a writer and never meet a freed entry. An entry
// is in the index once it is linked on level 0; the higher levels only shorten searches and may
// lag behind for a moment. Writers that meet a concurrent link retry from a fresh search.
// Entries are cut from chunks that the index owns and frees all at once: an entry is only its
// node and its links, about 19 bytes on average. Only writers take the chunks' mutex. The nodes
// there are when the index is switched on are sorted and linked in bulk (Build): adding a
// million nodes one by one in the loader's order would cost seconds of cache misses.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace bTreeHandling {

class nodeContainer;

class nameIndex {
  public:
    constexpr nameIndex() = default;
    nameIndex(const nameIndex&) = delete;
    nameIndex& operator=(const nameIndex&) = delete;

    // Fills the empty index with these nodes at once: sorted in bulk and linked level by level,
    // which costs a fraction of adding them one by one in no particular order. Only before the
    // index is shared.
    void Build(std::vector<const nodeContainer*> nodes);

    // Adds a node that was just linked into the tree; each node is added once.
    void Add(const nodeContainer& node);

    // Calls visit, in byte order of the names, for every node whose name starts with prefix and
    // comes after `after` (all names when there is none), until visit returns false.
    void Visit(std::string_view prefix, std::optional<std::string_view> after,
               const std::function<bool(const nodeContainer&)>& visit) const;

  private:
    static constexpr int kLevels = 16;
    struct entry;
    using link = std::atomic<entry*>;
    using linkSlots = std::array<link*, kLevels>;
    using successors = std::array<entry*, kLevels>;

    entry* allocate(const nodeContainer& node, int height);
    static int randomHeight();
    // For every level, the last link before the place of `node` and the entry it points to.
    void findPlace(const nodeContainer& node, linkSlots& slots, successors& next);
    // The first entry for which `before` is false; `before` must hold for a prefix of the list.
    entry* seek(const std::function<bool(const nodeContainer&)>& before) const;

    std::array<link, kLevels> head_{};
    std::mutex chunksLock_;
    std::vector<std::unique_ptr<std::byte[]>> chunks_;
    std::size_t chunkUsed_ = 0;
};

}  // namespace bTreeHandling
