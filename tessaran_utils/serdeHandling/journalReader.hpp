#pragma once
// Reads the records of one journal file and says where its bytes are no whole record; whether
// that is forgiven is decided by the replay (journal.cpp), not here.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "tessaran_utils/serdeHandling/journalRecord.hpp"

namespace serdeHandling {

// Bytes that are no whole record: torn when no whole record follows them in the file (a write
// cut short at its end), damaged when one does, at `resume`.
struct unreadBytes {
    bool torn = false;
    std::size_t offset = 0;
    std::size_t resume = 0;  // damaged: where the next whole record starts
};

struct locatedRecord {
    journalRecord record;
    std::size_t offset = 0;
};

// One journal file read: its whole records in file order, and the stretches between and after
// them that are no whole record. Zeros after the last record are the room prepared ahead of the
// records and count as its end.
struct journalFileRead {
    std::vector<locatedRecord> records;
    // Where each stretch lies among the records: before records[before].
    struct stretch {
        unreadBytes bytes;
        std::size_t before = 0;
    };
    std::vector<stretch> unread;
};

journalFileRead ReadJournalFile(std::string_view bytes);

}  // namespace serdeHandling
