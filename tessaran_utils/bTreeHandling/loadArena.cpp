#include "tessaran_utils/bTreeHandling/loadArena.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace bTreeHandling {
namespace {

// Large enough that the unused tail of each thread's last chunk is small beside a load.
constexpr std::size_t kChunkSize = 1 << 18;
constexpr std::size_t kAlignment = 8;

// Every chunk ever cut, kept for the life of the process (never destroyed, so a node that a
// static tree still points to at exit stays valid).
struct chunkList {
    std::mutex lock;
    std::vector<std::unique_ptr<char[]>> chunks;
};

chunkList& keptChunks() {
    static chunkList* const list = new chunkList;
    return *list;
}

char* newChunk() {
    chunkList& list = keptChunks();
    auto chunk = std::make_unique_for_overwrite<char[]>(kChunkSize);
    char* memory = chunk.get();
    const std::lock_guard lock(list.lock);
    list.chunks.push_back(std::move(chunk));
    return memory;
}

}  // namespace

void* loadArena::Allocate(std::size_t size) {
    if (size > kLargestBlock) {
        return nullptr;
    }
    const std::size_t rounded = (size + kAlignment - 1) & ~(kAlignment - 1);
    if (rounded > left_) {
        next_ = newChunk();
        left_ = kChunkSize;
    }
    void* block = next_;
    next_ += rounded;
    left_ -= rounded;
    return block;
}

}  // namespace bTreeHandling
