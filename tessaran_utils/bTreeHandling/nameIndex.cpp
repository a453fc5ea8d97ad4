/*
 * Keeps nodes in name order in linked levels, where the upper levels let a search skip ahead and
 * level 0 holds every linked entry. Build sorts a whole set and appends it at the tails, while Add
 * searches for a place and links it with compare-and-swap. Visit seeks the first wanted name and
 * then follows level 0. Build and Add must agree on one order, so sortRecord has to give the same
 * result as ordersBefore.
 */
#include "tessaran_utils/bTreeHandling/nameIndex.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <random>

#include "tessaran_utils/bTreeHandling/nodeContainer.hpp"

namespace bTreeHandling {
namespace {

// Names first; the ID orders the rare nodes of equal names (read from hand-made documents).
bool ordersBefore(const nodeContainer& a, const nodeContainer& b) {
    const int order = a.GetOrigKeyName().compare(b.GetOrigKeyName());
    return order < 0 || (order == 0 && a.GetID() < b.GetID());
}

constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::size_t kSortPrefix = 32;

// A node with its name's length and first bytes (zero-padded) beside it, so that sorting
// compares names in place and reaches into the nodes only for long names alike in those bytes.
struct sortRecord {
    std::array<unsigned char, kSortPrefix> prefix{};
    std::size_t length;
    const nodeContainer* node;

    explicit sortRecord(const nodeContainer* n) : length(n->GetOrigKeyName().size()), node(n) {
        std::memcpy(prefix.data(), n->GetOrigKeyName().data(), std::min(length, kSortPrefix));
    }
    bool operator<(const sortRecord& other) const {
        // memcmp compares unsigned bytes, as string_view does for char, so the bulk order matches
        // ordersBefore.
        if (const int order = std::memcmp(prefix.data(), other.prefix.data(), kSortPrefix)) {
            return order < 0;
        }
        // The padding hides trailing zero bytes: "a" and "a" followed by a zero byte have equal
        // prefixes, and the shorter name must come first. Names of equal length fall through and
        // are ordered by ID.
        if (length <= kSortPrefix && other.length <= kSortPrefix && length != other.length) {
            return length < other.length;
        }
        return ordersBefore(*node, *other.node);
    }
};

}  // namespace

// An entry and, behind it, its links: as many as its height, which only its writer needs, since
// a reader reaches an entry on a level only through a link of that level.
struct nameIndex::entry {
    const nodeContainer* node;

    link* links() { return reinterpret_cast<link*>(this + 1); }
};

nameIndex::entry* nameIndex::allocate(const nodeContainer& node, int height) {
    // Links start directly behind the entry and the next entry directly behind the links, with no
    // rounding, so both types must share one alignment.
    static_assert(sizeof(entry) % alignof(link) == 0 && alignof(entry) == alignof(link));
    const std::size_t bytes = sizeof(entry) + height * sizeof(link);
    void* memory = nullptr;
    {
        std::lock_guard lock(chunksLock_);
        // An entry that does not fit leaves the tail of the chunk unused. Even one with kLevels
        // links is far smaller than a chunk.
        if (chunks_.empty() || chunkUsed_ + bytes > kChunkBytes) {
            chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(kChunkBytes));
            chunkUsed_ = 0;
        }
        memory = chunks_.back().get() + chunkUsed_;
        chunkUsed_ += bytes;
    }
    auto* fresh = new (memory) entry{&node};
    for (int level = 0; level < height; ++level) {
        new (&fresh->links()[level]) link(nullptr);
    }
    return fresh;
}

// Each level holds about a quarter of the entries of the one below.
int nameIndex::randomHeight() {
    thread_local std::minstd_rand random(std::random_device{}());
    int height = 1;
    while (height < kLevels && (random() & 3) == 0) {
        ++height;
    }
    return height;
}

void nameIndex::findPlace(const nodeContainer& node, linkSlots& slots, successors& next) {
    // `links` carries over from level to level, so each lower search starts at the entry reached
    // above it instead of at the head.
    link* links = head_.data();
    for (int level = kLevels - 1; level >= 0; --level) {
        entry* candidate = links[level].load(std::memory_order_acquire);
        while (candidate != nullptr && ordersBefore(*candidate->node, node)) {
            links = candidate->links();
            candidate = links[level].load(std::memory_order_acquire);
        }
        slots[level] = &links[level];
        next[level] = candidate;
    }
}

void nameIndex::Build(std::vector<const nodeContainer*> nodes) {
    std::vector<sortRecord> records(nodes.begin(), nodes.end());
    nodes = {};
    std::sort(records.begin(), records.end());
    // Each tail is the last link of its level. The records come in order, so an entry is hung on
    // the tails without a search.
    std::array<link*, kLevels> tails{};
    for (int level = 0; level < kLevels; ++level) {
        tails[level] = &head_[level];
    }
    for (const sortRecord& record : records) {
        const int height = randomHeight();
        entry* fresh = allocate(*record.node, height);
        for (int level = 0; level < height; ++level) {
            tails[level]->store(fresh, std::memory_order_release);
            tails[level] = &fresh->links()[level];
        }
    }
}

void nameIndex::Add(const nodeContainer& node) {
    const int height = randomHeight();
    entry* fresh = allocate(node, height);
    linkSlots slots{};
    successors next{};
    findPlace(node, slots, next);
    // Links from the bottom up: a search that reaches the entry on one level goes on through its
    // lower links, which must already be set.
    for (int level = 0; level < height; ++level) {
        for (;;) {
            // Relaxed is enough because nobody can reach this link before the exchange below
            // publishes the entry with release order.
            fresh->links()[level].store(next[level], std::memory_order_relaxed);
            entry* expected = next[level];
            if (slots[level]->compare_exchange_strong(expected, fresh, std::memory_order_release,
                                                      std::memory_order_acquire)) {
                break;
            }
            // Another entry took the slot. It may sort before or after this node, so the place is
            // searched again rather than taken from `expected`.
            findPlace(node, slots, next);
        }
    }
}

nameIndex::entry* nameIndex::seek(const std::function<bool(const nodeContainer&)>& before) const {
    const link* links = head_.data();
    entry* candidate = nullptr;
    for (int level = kLevels - 1; level >= 0; --level) {
        candidate = links[level].load(std::memory_order_acquire);
        while (candidate != nullptr && before(*candidate->node)) {
            links = candidate->links();
            candidate = links[level].load(std::memory_order_acquire);
        }
    }
    // After level 0 this is the first entry for which `before` fails, or null when it holds for
    // the whole list.
    return candidate;
}

void nameIndex::Visit(std::string_view prefix, std::optional<std::string_view> after,
                      const std::function<bool(const nodeContainer&)>& visit) const {
    const auto before = [&](const nodeContainer& node) {
        const std::string_view name = node.GetOrigKeyName();
        // Both tests hold for a leading run of the sorted names, as seek requires. With prefix
        // "ab" and after "abc", the names "aa" and "abc" are passed and "abd" is the first
        // visited.
        return name < prefix || (after && name <= *after);
    };
    for (entry* current = seek(before); current != nullptr;
         current = current->links()[0].load(std::memory_order_acquire)) {
        // Names sharing a prefix are adjacent in byte order, so the first one without it ends the
        // walk.
        if (!current->node->GetOrigKeyName().starts_with(prefix) || !visit(*current->node)) {
            return;
        }
    }
}

}  // namespace bTreeHandling
