#include "tessaran_utils/serdeHandling/journalReader.hpp"

#include <optional>

namespace serdeHandling {
namespace {

bool onlyZerosFrom(std::string_view bytes, std::size_t offset) {
    return offset >= bytes.size() ||
           bytes.find_first_not_of('\0', offset) == std::string_view::npos;
}

// The offset of the first whole record after `offset`, if any. Records are not aligned, so every
// offset up to the last byte that is not zero is tried; the kind, length and checksum rule out
// all but real records.
std::optional<std::size_t> nextWholeRecord(std::string_view bytes, std::size_t offset) {
    const std::size_t last = bytes.find_last_not_of('\0');
    journalRecord ignored;
    for (std::size_t at = offset + 1; at <= last && at + kRecordHeader < bytes.size(); ++at) {
        if (!MayStartRecord(bytes, at)) {
            continue;
        }
        std::size_t next = 0;
        if (ReadRecord(bytes, at, ignored, next) == recordRead::kWhole) {
            return at;
        }
    }
    return std::nullopt;
}

// Whether [from, to) of the file holds a whole sector-aligned run of zeros.
bool holdsZeroSector(std::string_view bytes, std::size_t from, std::size_t to) {
    for (std::size_t sector = (from + kSector - 1) / kSector * kSector; sector + kSector <= to;
         sector += kSector) {
        if (bytes.substr(sector, kSector).find_first_not_of('\0') == std::string_view::npos) {
            return true;
        }
    }
    return false;
}

unreadBytes classify(std::string_view bytes, std::size_t offset) {
    const std::optional<std::size_t> resume = nextWholeRecord(bytes, offset);
    if (!resume) {
        return {unreadKind::kTorn, offset, bytes.size()};
    }
    const unreadKind kind =
        holdsZeroSector(bytes, offset, *resume) ? unreadKind::kUnwritten : unreadKind::kDamaged;
    return {kind, offset, *resume};
}

}  // namespace

journalFileRead ReadJournalFile(std::string_view bytes) {
    journalFileRead read;
    for (std::size_t offset = 0;;) {
        locatedRecord located{{}, offset};
        const recordRead result = ReadRecord(bytes, offset, located.record, offset);
        if (result == recordRead::kEnd) {
            return read;
        }
        if (result == recordRead::kWhole) {
            read.records.push_back(std::move(located));
            continue;
        }
        if (onlyZerosFrom(bytes, offset)) {
            return read;
        }
        const unreadBytes unread = classify(bytes, offset);
        read.unread.push_back({unread, read.records.size()});
        if (unread.kind == unreadKind::kTorn) {
            return read;
        }
        offset = unread.resume;
    }
}

}  // namespace serdeHandling
