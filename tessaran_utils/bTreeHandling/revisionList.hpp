#pragma once
// Internal to the unit: a node's revision list, an immutable snapshot shared by the node that
// publishes it and the DataModel handles read from it. It holds per revision its number, its
// stored metadata and its canonical content, back to back, in a storage it may share with the
// lists it was appended from: a storage has room beyond its first list, and an append to the
// newest list that uses it writes the new revision into that room and returns a small list that
// sees one revision more. Snapshots never see what lies beyond their own count, so an append
// costs the new revision, not a copy of the whole list, until the room is used up and the
// storage is copied into one twice as large. Appends happen under the node's write lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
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

class alignas(8) revisionList {
  public:
    revisionList(const revisionList&) = delete;
    revisionList& operator=(const revisionList&) = delete;

    // The revisions of `base` (none when it is null) followed by `added`.
    static revisionListRef Appended(const revisionList* base, const revisionPieces& added);

    std::size_t Count() const { return count_; }
    revisionPieces At(std::size_t index) const;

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
    struct entry {
        std::int64_t revNbr;
        std::size_t metaEnd;  // offsets in the byte area; the meta starts where the previous
        std::size_t dataEnd;  // revision's data ended
    };

    revisionList(std::uint32_t count, const revisionList* storage)
        : count_(count), storage_(storage == nullptr ? this : storage) {}
    // A list that owns a new storage with room for the given entries and bytes.
    static revisionList* allocate(std::size_t entryRoom, std::size_t byteRoom);
    // The storage's areas; a list reads only the first count_ entries.
    entry* entries() const {
        return reinterpret_cast<entry*>(const_cast<revisionList*>(storage_) + 1);
    }
    char* bytes() const { return reinterpret_cast<char*>(entries() + storage_->entryRoom_); }
    std::size_t byteSize() const { return count_ == 0 ? 0 : entries()[count_ - 1].dataEnd; }
    // Whether `added` fits into the storage's room right after this list's revisions.
    bool canGrowInPlace(std::size_t addedBytes) const;

    mutable std::atomic<std::uint32_t> refs_{1};
    std::uint32_t count_;
    const revisionList* storage_;  // the list owning the storage: this one, or one it shares
    // Kept by the storage owner: its room and how many entries the lists on it use so far.
    std::uint32_t entryRoom_ = 0;
    mutable std::uint32_t usedEntries_ = 0;
    std::size_t byteRoom_ = 0;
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

// Collects decoded revisions and lays them out in one list at the end.
class revisionListBuilder {
  public:
    // Appends one revision; meta and data are copied.
    void Add(std::int64_t revNbr, std::string_view meta, std::string_view data);
    revisionListRef Finish() const;

  private:
    std::vector<revisionList::entry> entries_;
    std::string bytes_;
};

}  // namespace bTreeHandling
