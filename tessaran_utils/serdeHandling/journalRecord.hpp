#pragma once
// One record of the storage journal and its bytes on disk:
//   u32 payload length | u32 CRC32C of the payload | payload
//   payload: u8 kind (1 append, 2 clear, 3 compact, 4 batch) | i64 node ID | i64 revision number |
//            u32 key name length | key name | the revision object (appends only)
// A compaction's revision number is the first one kept. A batch's node ID and name are 0 and
// empty, its revision number is the count of its changes, and in place of the revision object it
// holds their payloads, back to back, each led by its u32 length only: no checksum, so that the
// replay's search for the next whole record after damage never takes one of them for a record.
// The batch's one checksum makes it whole or not at all.
// Integers are little-endian. A record is whole only when its length fits the file and its
// checksum matches, so a write cut short by a crash is recognised.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace serdeHandling {

struct journalRecord {
    bool clear = false;
    std::int64_t nodeID = 0;
    std::int64_t revNbr = 0;
    std::string keyName;
    std::string revision;  // appends: the revision object as the node document holds it
    bool compact = false;
    bool batch = false;  // `revision` holds the records of the batch
};

// CRC32C (Castagnoli), as the records carry it.
std::uint32_t Crc32c(std::string_view bytes);

void AppendRecord(std::string& out, const journalRecord& record);

// Bytes of a record before its payload.
inline constexpr std::size_t kRecordHeader = 8;

// Whether the bytes at `offset` can be the start of a record (its length and kind are possible),
// a test far cheaper than ReadRecord's checksum.
bool MayStartRecord(std::string_view bytes, std::size_t offset);

enum class recordRead : std::uint8_t { kWhole, kEnd, kBad };

// Reads the record at `offset` of `bytes`: kWhole with the record and `next` set past it, kEnd
// at the end of the bytes, kBad when what is there is no whole record.
recordRead ReadRecord(std::string_view bytes, std::size_t offset, journalRecord& record,
                      std::size_t& next);

// Appends a change to the `revision` of a batch record.
void AppendBatchEntry(std::string& batch, const journalRecord& record);

// The records of a batch record; false when its bytes hold anything but whole records that are
// no batches themselves.
bool ReadBatch(const journalRecord& batch, std::vector<journalRecord>& records);

}  // namespace serdeHandling
