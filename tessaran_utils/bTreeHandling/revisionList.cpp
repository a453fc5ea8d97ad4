/*
 * Lays out a node's revisions in one reference-counted block and renders them as JSON. A list
 * comes either from Appended, which extends the newest list in place or copies it into a larger
 * block, or from revisionListBuilder, which gathers bytes and end offsets and copies them into an
 * exact block. Both write a revision as varint number, varint metadata length, metadata and data,
 * which At decodes again for rendering and for From. Views hold a reference on the block's owner,
 * so the block lives until its last list is released.
 */
#include "tessaran_utils/bTreeHandling/revisionList.hpp"

#include "tessaran_utils/bTreeHandling/loadArena.hpp"
#include "tessaran_utils/bTreeHandling/metaData.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace bTreeHandling {
namespace {

constexpr std::string_view kRevisionStart = "{\"rev_nbr\":";
constexpr std::string_view kMetaStart = ",\"meta_header\":{\"remote_addr\":";
constexpr std::string_view kCreatedAt = ",\"created_at\":";
constexpr std::string_view kNoMeta = ",\"meta_header\":null";
constexpr std::string_view kData = ",\"data\":";
// The fixed text around the pieces of one revision, and around its metadata.
constexpr std::size_t kFrame = kRevisionStart.size() + kData.size() + 1;
constexpr std::size_t kMetaFrame = kMetaStart.size() + kCreatedAt.size() + 1;

char* put(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

// Must agree byte for byte with putRevision, which writes through a raw pointer into a string
// resized to this sum. Metadata counts with its stored length, so the two parts splitEncodedMeta
// returns must add up to exactly that.
std::size_t revisionSize(const revisionPieces& revision, std::size_t numberDigits) {
    const std::size_t meta =
        revision.meta.empty() ? kNoMeta.size() : kMetaFrame + revision.meta.size();
    return kFrame + numberDigits + meta + revision.data.size();
}

char* putRevision(char* at, const revisionPieces& revision, std::string_view number) {
    at = put(put(at, kRevisionStart), number);
    if (revision.meta.empty()) {
        at = put(at, kNoMeta);
    } else {
        const auto [remoteAddr, createdAt] = splitEncodedMeta(revision.meta);
        at = put(put(put(put(at, kMetaStart), remoteAddr), kCreatedAt), createdAt);
        *at++ = '}';
    }
    at = put(put(at, kData), revision.data);
    *at++ = '}';
    return at;
}

constexpr std::size_t kMaxVarint = 10;

// Moves the sign into the lowest bit so that small negative numbers stay short as varints too: 0,
// -1, 1, -2 become 0, 1, 2, 3.
std::uint64_t zigzag(std::int64_t value) {
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

std::int64_t unzigzag(std::uint64_t value) {
    return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

std::size_t varintSize(std::uint64_t value) {
    std::size_t size = 1;
    for (; value >= 0x80; value >>= 7) {
        ++size;
    }
    return size;
}

// Writes seven bits per byte, lowest first, with the top bit set on every byte but the last: 300
// becomes AC 02. A 64-bit value takes at most ten bytes.
char* putVarint(char* at, std::uint64_t value) {
    for (; value >= 0x80; value >>= 7) {
        *at++ = static_cast<char>(value | 0x80);
    }
    *at++ = static_cast<char>(value);
    return at;
}

// Moves `at` past the varint. A byte below 0x80 is the only end it looks for, so `at` must stand
// on something putVarint wrote.
std::uint64_t getVarint(const char*& at) {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*at++);
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if (byte < 0x80) {
            return value;
        }
    }
}

// The bytes a revision takes in a storage: its number and meta length, then meta and data.
std::size_t storedSize(const revisionPieces& revision) {
    return varintSize(zigzag(revision.revNbr)) + varintSize(revision.meta.size()) +
           revision.meta.size() + revision.data.size();
}

}  // namespace

// A list on the storage of another one.
struct revisionList::view : revisionList {
    // Takes no reference itself: the caller must already hold one on `owner` for the view, and
    // Unref gives it back. The owner is never a view, so storage() needs a single step.
    view(std::size_t count, const revisionList* owner)
        : revisionList(count, kView, false), storage(owner) {}
    const revisionList* storage;
};

const revisionList* revisionList::storage() const {
    return layout_ == kView ? static_cast<const view*>(this)->storage : this;
}

// The block holds the room header (growable only), the list, the end offsets and then the bytes.
// The entry limit comes from count_ having 28 bits.
revisionList* revisionList::allocate(layout kind, std::size_t entryRoom, std::size_t byteRoom,
                                     loadArena* arena) {
    if (entryRoom > kMaxCount) {
        throw std::length_error("too many revisions in one list");
    }
    const std::size_t prefix = kind == kGrowable ? sizeof(room) : 0;
    const std::size_t size =
        prefix + sizeof(revisionList) + entryRoom * sizeof(std::uint64_t) + byteRoom;
    // The arena may return null, and the heap then serves instead; inArena_ records which it was,
    // because Unref must not delete arena memory.
    void* memory = kind == kExact && arena != nullptr ? arena->Allocate(size) : nullptr;
    const bool inArena = memory != nullptr;
    if (!inArena) {
        memory = ::operator new(size);
    }
    if (kind == kGrowable) {
        memory = new (memory) room{static_cast<std::uint32_t>(entryRoom), 0, byteRoom} + 1;
    }
    return new (memory) revisionList(entryRoom, kind, inArena);
}

void revisionList::Unref(const revisionList* list) {
    if (list == nullptr || list->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    switch (list->layout_) {
        case kView: {
            // Read before the delete, as the view holds the only pointer to its owner here. The
            // recursion ends one level down.
            const revisionList* owner = list->storage();
            delete static_cast<const view*>(list);
            Unref(owner);
            return;
        }
        // A growable block starts at its room header, not at the list, so that is the address to
        // free.
        case kGrowable:
            ::operator delete(&list->roomOf());
            return;
        default:
            if (!list->inArena_) {
                ::operator delete(const_cast<revisionList*>(list));
            }
            return;
    }
}

bool revisionList::canGrowInPlace(std::size_t addedBytes) const {
    const revisionList* owner = storage();
    if (owner->layout_ != kGrowable) {
        return false;
    }
    const room& sizes = owner->roomOf();
    // Only the list that reaches the last used entry may grow. If lists of 2 and 3 revisions share
    // a storage, appending to the shorter one would overwrite the third revision the longer one
    // still shows, so it is copied instead.
    return sizes.usedEntries == count_ && count_ < sizes.entryRoom &&
           addedBytes <= sizes.byteRoom - byteSize();
}

std::size_t revisionList::put(std::size_t offset, const revisionPieces& added) {
    char* at = putVarint(bytes() + offset, zigzag(added.revNbr));
    at = putVarint(at, added.meta.size());
    at = std::copy(added.meta.begin(), added.meta.end(), at);
    at = std::copy(added.data.begin(), added.data.end(), at);
    return static_cast<std::size_t>(at - bytes());
}

// Leaves `base` untouched for its readers. For example, a first revision of 100 bytes gets an
// exact block; a second of 50 moves both into a block for 4 entries and 300 bytes; a third that
// fits becomes a view on it.
revisionListRef revisionList::Appended(const revisionList* base, const revisionPieces& added) {
    const std::size_t baseCount = base == nullptr ? 0 : base->Count();
    const std::size_t baseBytes = base == nullptr ? 0 : base->byteSize();
    const std::size_t addedBytes = storedSize(added);
    revisionList* list = nullptr;
    if (base != nullptr && base->canGrowInPlace(addedBytes)) {
        // This reference belongs to the new view and keeps the storage alive after `base` is
        // released.
        base->storage()->Ref();
        list = new view(baseCount + 1, base->storage());
    } else if (baseCount == 0) {
        // A first revision gets no room to spare: most keys never get a second one.
        list = allocate(kExact, 1, addedBytes);
    } else {
        list = allocate(kGrowable, (baseCount + 1) * 2, (baseBytes + addedBytes) * 2);
        // allocate set the count to the whole entry room, but the list may show only the revisions
        // really written.
        list->count_ = static_cast<std::uint32_t>(baseCount + 1);
        std::copy_n(base->ends(), baseCount, list->ends());
        std::copy_n(base->bytes(), baseBytes, list->bytes());
    }
    list->numbered_ = base == nullptr ? 0 : base->numbered_;
    // Lands just past what `base` can see: its entries end at baseCount - 1 and its bytes at
    // baseBytes.
    list->ends()[baseCount] = list->put(baseBytes, added);
    const revisionList* owner = list->storage();
    if (owner->layout_ == kGrowable) {
        // From here on `base` no longer passes canGrowInPlace, so a second append to it cannot
        // reuse the same entry.
        owner->roomOf().usedEntries = static_cast<std::uint32_t>(baseCount + 1);
    }
    return revisionListRef::Adopt(list);
}

// Copies the kept revisions, so the result does not hold on to the old storage. From position 7 of
// a list numbered 0 to 9 it holds 7, 8 and 9, and the next append takes 10. A position at or past
// the end gives an empty list.
revisionListRef revisionList::From(const revisionList& list, std::size_t position) {
    revisionListBuilder builder;
    for (std::size_t i = position; i < list.Count(); ++i) {
        const revisionPieces revision = list.At(i);
        builder.Add(revision.revNbr, revision.meta, revision.data);
    }
    return builder.Finish(nullptr, true);
}

// The returned views point into the storage and last only while a reference to the list is held.
// With ends 40 and 95, revision 1 takes bytes 40 to 94; data is whatever follows the metadata, so
// its length is not stored.
revisionPieces revisionList::At(std::size_t index) const {
    const char* at = bytes() + (index == 0 ? 0 : ends()[index - 1]);
    const std::int64_t revNbr = unzigzag(getVarint(at));
    const std::size_t metaSize = getVarint(at);
    const char* end = bytes() + ends()[index];
    return revisionPieces{
        revNbr,
        std::string_view(at, metaSize),
        std::string_view(at + metaSize, static_cast<std::size_t>(end - at) - metaSize),
    };
}

// Avoids decoding any revision by assuming the longest number, 20 characters with its sign, and
// the metadata frame, which is longer than the null form. The extra 1 is the comma.
std::size_t revisionList::DocumentSizeBound() const {
    constexpr std::size_t kInt64Digits = 20;
    return 2 + byteSize() + count_ * (1 + kFrame + kInt64Digits + kMetaFrame);
}

// Measures first, then writes, so the string grows once and text already in `out` stays in front.
// Three revisions need 2 brackets and 2 commas besides their own sizes; an empty list gives [].
void revisionList::AppendDocument(std::string& out) const {
    std::size_t size = 2 + (count_ == 0 ? 0 : count_ - 1);
    for (std::size_t i = 0; i < count_; ++i) {
        const revisionPieces revision = At(i);
        size += revisionSize(revision, fmt::format_int(revision.revNbr).size());
    }
    const std::size_t start = out.size();
    out.resize(start + size);
    char* at = out.data() + start;
    *at++ = '[';
    for (std::size_t i = 0; i < count_; ++i) {
        if (i > 0) {
            *at++ = ',';
        }
        const revisionPieces revision = At(i);
        const fmt::format_int number(revision.revNbr);
        at = putRevision(at, revision, std::string_view(number.data(), number.size()));
    }
    *at = ']';
}

void revisionList::AppendRevision(std::string& out, std::size_t index) const {
    const revisionPieces revision = At(index);
    const fmt::format_int number(revision.revNbr);
    const std::size_t start = out.size();
    out.resize(start + revisionSize(revision, number.size()));
    putRevision(out.data() + start, revision, std::string_view(number.data(), number.size()));
}

void revisionListBuilder::Add(std::int64_t revNbr, std::string_view meta, std::string_view data) {
    char prefix[2 * kMaxVarint];
    char* end = putVarint(putVarint(prefix, zigzag(revNbr)), meta.size());
    bytes_.append(prefix, end);
    bytes_ += meta;
    bytes_ += data;
    if (ends_.empty()) {
        // The test for the largest number comes first because lastNumber_ + 1 would overflow
        // there. One gap or repeat clears consecutive_ for good.
        firstNumber_ = revNbr;
    } else if (lastNumber_ == std::numeric_limits<std::int64_t>::max() ||
               revNbr != lastNumber_ + 1) {
        consecutive_ = false;
    }
    lastNumber_ = revNbr;
    ends_.push_back(bytes_.size());
}

// Copies out of the builder and leaves it unchanged. With nothing added, the result is a list of
// count 0, not an empty reference.
revisionListRef revisionListBuilder::Finish(loadArena* arena, bool keepNumbers) const {
    revisionList* list =
        revisionList::allocate(revisionList::kExact, ends_.size(), bytes_.size(), arena);
    list->numbered_ = keepNumbers ? 1 : 0;
    std::copy(ends_.begin(), ends_.end(), list->ends());
    std::copy(bytes_.begin(), bytes_.end(), list->bytes());
    return revisionListRef::Adopt(list);
}

}  // namespace bTreeHandling
