/*
 * Checks the byte form of journal records. AppendRecord adds records to a string, and ReadRecord
 * takes the one at a given offset and sets the offset of the next, so a reader walks the bytes by
 * feeding that offset back in. The tests hold it to telling a whole record, the end of the bytes
 * and damage apart. They also cover the checksum function and the file names that count as
 * journals.
 */
#include "tessaran_utils/serdeHandling/journalRecord.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tessaran_utils/serdeHandling/journal.hpp"

namespace {

using serdeHandling::journalRecord;
using serdeHandling::recordRead;

TEST(Crc32c, MatchesTheCheckValue) {
    EXPECT_EQ(serdeHandling::Crc32c("123456789"), 0xE3069283u);
    EXPECT_EQ(serdeHandling::Crc32c(""), 0u);
}

TEST(JournalRecord, RecordsReadBackInOrderUpToTheEnd) {
    // A key name may hold any byte, NUL included.
    const journalRecord append{false, -42, 7, std::string("k\0ey", 4),
                               R"({"rev_nbr":7,"data":{}})"};
    // This record has an empty revision, so a field of length zero is read back too.
    const journalRecord clear{true, 9, 0, "other", ""};
    std::string bytes;
    serdeHandling::AppendRecord(bytes, append);
    serdeHandling::AppendRecord(bytes, clear);
    journalRecord read;
    std::size_t next = 0;
    ASSERT_EQ(serdeHandling::ReadRecord(bytes, 0, read, next), recordRead::kWhole);
    EXPECT_EQ(
        std::tie(read.clear, read.nodeID, read.revNbr, read.keyName, read.revision),
        std::tie(append.clear, append.nodeID, append.revNbr, append.keyName, append.revision));
    ASSERT_EQ(serdeHandling::ReadRecord(bytes, next, read, next), recordRead::kWhole);
    EXPECT_TRUE(read.clear);
    EXPECT_EQ(read.keyName, "other");
    // Stopping exactly behind the last record is a normal end, distinct from the kBad of a record
    // that is cut off.
    EXPECT_EQ(serdeHandling::ReadRecord(bytes, next, read, next), recordRead::kEnd);
}

TEST(JournalRecord, AnyCutOrChangedByteMakesTheRecordBad) {
    std::string bytes;
    serdeHandling::AppendRecord(bytes, {false, 1, 0, "key", R"({"rev_nbr":0})"});
    journalRecord read;
    std::size_t next = 0;
    // Starts at 1 because no bytes at all would be a normal end, and stops short of the full size,
    // which would be a whole record.
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        EXPECT_EQ(serdeHandling::ReadRecord(bytes.substr(0, cut), 0, read, next), recordRead::kBad)
            << cut;
    }
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        std::string changed = bytes;
        // Flips a single bit, at each position in turn, so damage has to be noticed wherever in
        // the record it falls.
        changed[at] = static_cast<char>(changed[at] ^ 0x10);
        EXPECT_EQ(serdeHandling::ReadRecord(changed, 0, read, next), recordRead::kBad) << at;
    }
    // The checksum of empty input is 0, so a run of zeros could otherwise pass for an empty record
    // with a matching checksum.
    const std::string zeros(64, '\0');
    EXPECT_EQ(serdeHandling::ReadRecord(zeros, 0, read, next), recordRead::kBad);
}

TEST(IsJournalFile, KnowsOnlyItsOwnNames) {
    for (const char* name : {".journal-1", ".journal-0", ".journal-18446"}) {
        EXPECT_TRUE(serdeHandling::IsJournalFile(name)) << name;
    }
    // Only digits may follow the prefix, so a sign or a trailing letter is refused.
    for (const char* name : {".journal-", ".journal-1x", ".journal--1", "journal-1", "1.json",
                             ".journal-+1", ".save-1-2-3.tmp"}) {
        EXPECT_FALSE(serdeHandling::IsJournalFile(name)) << name;
    }
}

}  // namespace
