#include "tessaran_utils/serdeHandling/journalReader.hpp"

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
        const std::optional<std::size_t> resume = nextWholeRecord(bytes, offset);
        read.unread.push_back({{!resume, offset, resume.value_or(bytes.size())},
                               read.records.size()});
        if (!resume) {
            return read;
        }
        offset = *resume;
    }
}

}  // namespace serdeHandling
