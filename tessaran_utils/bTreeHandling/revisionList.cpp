#include "tessaran_utils/bTreeHandling/revisionList.hpp"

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

}  // namespace

revisionList* revisionList::allocate(std::size_t entryRoom, std::size_t byteRoom) {
    if (entryRoom > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("too many revisions in one list");
    }
    void* memory = ::operator new(sizeof(revisionList) + entryRoom * sizeof(entry) + byteRoom);
    auto* list = new (memory) revisionList(0, nullptr);
    list->entryRoom_ = static_cast<std::uint32_t>(entryRoom);
    list->byteRoom_ = byteRoom;
    return list;
}

void revisionList::Unref(const revisionList* list) {
    if (list == nullptr || list->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    const revisionList* storage = list->storage_;
    if (storage != list) {
        delete list;
        Unref(storage);
        return;
    }
    list->~revisionList();
    ::operator delete(const_cast<revisionList*>(list));
}

bool revisionList::canGrowInPlace(std::size_t addedBytes) const {
    return storage_->usedEntries_ == count_ && count_ < storage_->entryRoom_ &&
           addedBytes <= storage_->byteRoom_ - byteSize();
}

revisionListRef revisionList::Appended(const revisionList* base, const revisionPieces& added) {
    const std::size_t baseCount = base == nullptr ? 0 : base->Count();
    const std::size_t baseBytes = base == nullptr ? 0 : base->byteSize();
    const std::size_t addedBytes = added.meta.size() + added.data.size();
    revisionList* list = nullptr;
    if (base != nullptr && base->canGrowInPlace(addedBytes)) {
        base->storage_->Ref();
        list = new revisionList(static_cast<std::uint32_t>(baseCount + 1), base->storage_);
    } else {
        // A first revision gets no room to spare: most keys never get a second one.
        const std::size_t growth = baseCount == 0 ? 1 : 2;
        list = allocate((baseCount + 1) * growth, (baseBytes + addedBytes) * growth);
        list->count_ = static_cast<std::uint32_t>(baseCount + 1);
        if (baseCount > 0) {
            std::copy_n(base->entries(), baseCount, list->entries());
            std::copy_n(base->bytes(), baseBytes, list->bytes());
        }
    }
    char* at = std::copy(added.meta.begin(), added.meta.end(), list->bytes() + baseBytes);
    std::copy(added.data.begin(), added.data.end(), at);
    const std::size_t metaEnd = baseBytes + added.meta.size();
    list->entries()[baseCount] = entry{added.revNbr, metaEnd, metaEnd + added.data.size()};
    list->storage_->usedEntries_ = static_cast<std::uint32_t>(baseCount + 1);
    return revisionListRef::Adopt(list);
}

revisionPieces revisionList::At(std::size_t index) const {
    const entry& current = entries()[index];
    const std::size_t start = index == 0 ? 0 : entries()[index - 1].dataEnd;
    return revisionPieces{
        current.revNbr,
        std::string_view(bytes() + start, current.metaEnd - start),
        std::string_view(bytes() + current.metaEnd, current.dataEnd - current.metaEnd),
    };
}

std::size_t revisionList::DocumentSizeBound() const {
    constexpr std::size_t kInt64Digits = 20;
    return 2 + byteSize() + count_ * (1 + kFrame + kInt64Digits + kMetaFrame);
}

void revisionList::AppendDocument(std::string& out) const {
    std::size_t size = 2 + (count_ == 0 ? 0 : count_ - 1);
    for (std::size_t i = 0; i < count_; ++i) {
        size += revisionSize(At(i), fmt::format_int(entries()[i].revNbr).size());
    }
    const std::size_t start = out.size();
    out.resize(start + size);
    char* at = out.data() + start;
    *at++ = '[';
    for (std::size_t i = 0; i < count_; ++i) {
        if (i > 0) {
            *at++ = ',';
        }
        const fmt::format_int number(entries()[i].revNbr);
        at = putRevision(at, At(i), std::string_view(number.data(), number.size()));
    }
    *at = ']';
}

void revisionList::AppendRevision(std::string& out, std::size_t index) const {
    const fmt::format_int number(entries()[index].revNbr);
    const revisionPieces revision = At(index);
    const std::size_t start = out.size();
    out.resize(start + revisionSize(revision, number.size()));
    putRevision(out.data() + start, revision, std::string_view(number.data(), number.size()));
}

void revisionListBuilder::Add(std::int64_t revNbr, std::string_view meta, std::string_view data) {
    bytes_ += meta;
    const std::size_t metaEnd = bytes_.size();
    bytes_ += data;
    entries_.push_back(revisionList::entry{revNbr, metaEnd, bytes_.size()});
}

revisionListRef revisionListBuilder::Finish() const {
    revisionList* list = revisionList::allocate(entries_.size(), bytes_.size());
    list->count_ = static_cast<std::uint32_t>(entries_.size());
    list->usedEntries_ = list->count_;
    std::copy(entries_.begin(), entries_.end(), list->entries());
    std::copy(bytes_.begin(), bytes_.end(), list->bytes());
    return revisionListRef::Adopt(list);
}

}  // namespace bTreeHandling
