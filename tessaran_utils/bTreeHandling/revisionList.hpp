#pragma once
// Internal to the unit: a node's revision list, an immutable snapshot shared by the node that
// publishes it and the DataModel handles read from it. It holds per revision its number, its
// stored metadata and its canonical content, back to back, in a storage it may share with the
// lists it was appended from: a growable storage has room beyond its first list, and an append
// to the newest list that uses it writes the new revision into that room and returns a small
// list that sees one revision more. Snapshots never see what lies beyond their own count, so an
// append costs the new revision, not a copy of the whole list, until the room is used up and the
// storage is copied into one twice as large. Appends happen under the node's write lock.
//
// Most lists never see a second revision (a first append, a loaded node), so a storage starts
// exact-sized, with an 8-byte header and no room; the first append to it moves the revisions
// into a growable storage. Per revision the storage keeps the end of its bytes (8 bytes); its
// number and the length of its metadata lead its bytes as varints.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bTreeHandling {

struct revisionPieces {
    std::int64_t revNbr = 0;
    std::string_view meta;  // the stored metadata (see appendEncodedMeta); empty when there is none
    std::string_view data;  // the canonical content, an object or null
};

class revisionListRef;

class loadArena;

class alignas(8) revisionList {
  public:
    revisionList(const revisionList&) = delete;
    revisionList& operator=(const revisionList&) = delete;

    // The revisions of `base` (none when it is null) followed by `added`.
    static revisionListRef Appended(const revisionList* base, const revisionPieces& added);

    std::size_t Count() const { return count_; }
    revisionPieces At(std::size_t index) const;
    // The number of the oldest revision: the stored number of the first one in a list that keeps
    // its numbers (cut by a compaction, or read with them), else 0, as positions are numbers.
    std::int64_t FirstNumber() const { return numbered_ != 0 && count_ > 0 ? At(0).revNbr : 0; }
    // The number an append to this list takes.
    std::int64_t NextNumber() const { return FirstNumber() + static_cast<std::int64_t>(count_); }
    // The revisions from `position` on, as a list that keeps their numbers.
    static revisionListRef From(const revisionList& list, std::size_t position);

    // Appends the list as the array of revision objects of a node document.
    void AppendDocument(std::string& out) const;
    // Appends the revision at index as the object the node document holds for it.
    void AppendRevision(std::string& out, std::size_t index) const;
    // Bytes that AppendDocument writes, at most.
    std::size_t DocumentSizeBound() const;

    void Ref() const { refs_.fetch_add(1, std::memory_order_relaxed); }
    static void Unref(const revisionList* list);

  private:
    friend class revisionListBuilder;
    // exact: owns a storage with room for its own revisions only; growable: owns a storage with
    // room to spare, whose sizes lead the list in the same block; view: a list on the storage of
    // another one.
    enum layout : std::uint32_t { kExact, kGrowable, kView };
    struct room {
        std::uint32_t entryRoom;
        mutable std::uint32_t usedEntries;  // by the lists on the storage so far
        std::size_t byteRoom;
    };
    struct view;
    static constexpr std::size_t kMaxCount = (std::size_t{1} << 28) - 1;

    revisionList(std::size_t count, layout kind, bool inArena)
        : count_(static_cast<std::uint32_t>(count)),
          layout_(kind),
          inArena_(inArena ? 1 : 0),
          numbered_(0) {}
    // A list that owns a new storage for the given entries and bytes, with its count set to
    // the entries; growable storages keep their room for later appends. With an arena, a small
    // exact storage is cut from it.
    static revisionList* allocate(layout kind, std::size_t entryRoom, std::size_t byteRoom,
                                  loadArena* arena = nullptr);
    const revisionList* storage() const;
    room& roomOf() const { return *(reinterpret_cast<room*>(const_cast<revisionList*>(this)) - 1); }
    std::size_t entryRoom() const { return layout_ == kGrowable ? roomOf().entryRoom : count_; }
    // The storage's areas: the end offset of every revision's bytes, then the bytes; a list reads
    // only its first count_ revisions.
    std::uint64_t* ends() const {
        return reinterpret_cast<std::uint64_t*>(const_cast<revisionList*>(storage()) + 1);
    }
    char* bytes() const { return reinterpret_cast<char*>(ends() + storage()->entryRoom()); }
    std::size_t byteSize() const { return count_ == 0 ? 0 : ends()[count_ - 1]; }
    // Whether `addedBytes` fit into the storage's room right after this list's revisions.
    bool canGrowInPlace(std::size_t addedBytes) const;
    // Writes `added` at `offset` of the byte area and returns where its bytes end.
    std::size_t put(std::size_t offset, const revisionPieces& added);

    mutable std::atomic<std::uint32_t> refs_{1};
    std::uint32_t count_ : 28;
    std::uint32_t layout_ : 2;
    std::uint32_t inArena_ : 1;
    std::uint32_t numbered_ : 1;  // see FirstNumber
};

// Shared ownership of a list; empty or holding one reference.
class revisionListRef {
  public:
    revisionListRef() = default;
    // Takes over the reference the caller holds.
    static revisionListRef Adopt(const revisionList* list) { return revisionListRef(list); }
    // Takes a further reference.
    static revisionListRef Share(const revisionList* list) {
        if (list != nullptr) {
            list->Ref();
        }
        return revisionListRef(list);
    }

    revisionListRef(const revisionListRef& other) : list_(other.list_) {
        if (list_ != nullptr) {
            list_->Ref();
        }
    }
    revisionListRef(revisionListRef&& other) noexcept
        : list_(std::exchange(other.list_, nullptr)) {}
    revisionListRef& operator=(revisionListRef other) noexcept {
        std::swap(list_, other.list_);
        return *this;
    }
    ~revisionListRef() { revisionList::Unref(list_); }

    const revisionList* Get() const { return list_; }
    const revisionList* operator->() const { return list_; }
    explicit operator bool() const { return list_ != nullptr; }
    // Hands the reference over to the caller.
    const revisionList* Release() { return std::exchange(list_, nullptr); }

  private:
    explicit revisionListRef(const revisionList* list) : list_(list) {}
    const revisionList* list_ = nullptr;
};

// Collects decoded revisions and lays them out in one exact-sized list at the end.
class revisionListBuilder {
  public:
    // Appends one revision; meta and data are copied.
    void Add(std::int64_t revNbr, std::string_view meta, std::string_view data);
    // With an arena, a small list is cut from it (see loadArena). keepNumbers: the list's numbers
    // are the stored ones (see revisionList::FirstNumber).
    revisionListRef Finish(loadArena* arena = nullptr, bool keepNumbers = false) const;
    // Whether the numbers added so far count up by one from a first one above 0: what a list
    // that a compaction cut holds.
    bool CountsOnFromAbove0() const {
        return firstNumber_ > 0 && consecutive_ &&
               lastNumber_ < std::numeric_limits<std::int64_t>::max();
    }

  private:
    std::vector<std::uint64_t> ends_;
    std::string bytes_;
    std::int64_t firstNumber_ = 0;
    std::int64_t lastNumber_ = 0;
    bool consecutive_ = true;
};

}  // namespace bTreeHandling
