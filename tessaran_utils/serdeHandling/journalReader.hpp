#pragma once
// Reads the records of one journal file and says where its bytes are no whole record, and of what
// kind those bytes are; whether they are forgiven is decided by the replay (journal.cpp).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tessaran_utils/serdeHandling/journalRecord.hpp"

namespace serdeHandling {

// Bytes that are no whole record:
// - torn: no whole record follows them in the file (a write cut short at its end);
// - unwritten: whole records follow, and they hold a whole sector of zeros, what a cut leaves of
//   a page that never reached the disk (journal files are new files, filled with zeros ahead of
//   their records, so no other content can show through);
// - damaged: whole records follow, and nothing tells a cut.
enum class unreadKind : std::uint8_t { kTorn, kUnwritten, kDamaged };

// The sector size assumed for unwritten pages: a disk writes a sector whole or not at all.
inline constexpr std::size_t kSector = 512;

struct unreadBytes {
    unreadKind kind = unreadKind::kTorn;
    std::size_t offset = 0;
    std::size_t resume = 0;  // where the next whole record starts; torn: the file's size
};

struct locatedRecord {
    journalRecord record;
    std::size_t offset = 0;
};

// One journal file read: its whole records in file order, and the stretches between and after
// them that are no whole record, each placed before records[before]. Zeros after the last record
// are the room prepared ahead of the records and count as the file's end.
struct journalFileRead {
    struct stretch {
        unreadBytes bytes;
        std::size_t before = 0;
    };
    std::vector<locatedRecord> records;
    std::vector<stretch> unread;
};

journalFileRead ReadJournalFile(std::string_view bytes);

}  // namespace serdeHandling
