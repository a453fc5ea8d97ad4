#pragma once
// Internal to the unit: memory for the nodes and revision lists that the start-up loader
// creates. Blocks are cut from large chunks, without the header and rounding that malloc adds to
// every block, and are never given back: nodes live as long as the process, and a loaded list
// that an append replaces leaves its block unused (at most once per node, and only small lists
// come from here, so the loss is bounded by what was loaded). One arena per thread; the chunks
// stay reachable from a process-wide list, so they are never reported as leaked.
#include <cstddef>

namespace bTreeHandling {

class loadArena {
  public:
    // Blocks larger than this come from the ordinary allocator, so that they can be freed.
    static constexpr std::size_t kLargestBlock = 4096;

    loadArena() = default;
    loadArena(const loadArena&) = delete;
    loadArena& operator=(const loadArena&) = delete;

    // A block of `size` bytes, aligned to 8; nullptr for a size above kLargestBlock.
    void* Allocate(std::size_t size);

  private:
    char* next_ = nullptr;
    std::size_t left_ = 0;
};

}  // namespace bTreeHandling
