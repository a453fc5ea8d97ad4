/*
 * Encodes a journal record as an 8-byte header and a payload, and decodes it again only when
 * length, checksum and kind all hold. AppendRecord and AppendBatchEntry share one payload encoder,
 * and ReadRecord and ReadBatch share its decoder, so a change inside a batch has the same layout
 * as a record on its own. A batch is built by adding entries to its `revision` first and then
 * passing it to AppendRecord, whose checksum covers them all. Nothing here keeps state between
 * calls.
 */
#include "tessaran_utils/serdeHandling/journalRecord.hpp"

#include <array>
#include <cstring>

namespace serdeHandling {
namespace {

constexpr std::uint32_t kCastagnoli = 0x82f63b78;  // reflected polynomial
constexpr std::size_t kHeader = kRecordHeader;
// Kind, node ID, revision number and name length make 21 bytes, so readPayload finds the fields at
// 0, 1, 9 and 17 and the name at 21. A change of the layout has to change these offsets too.
constexpr std::size_t kFixedPayload = 1 + 8 + 8 + 4;
constexpr std::uint8_t kAppend = 1;
constexpr std::uint8_t kClear = 2;
constexpr std::uint8_t kCompact = 3;
constexpr std::uint8_t kBatch = 4;

// The flags are tested in a fixed order: a record with both `compact` and `clear` set is written
// as a compaction and reads back with `clear` false.
std::uint8_t kindOf(const journalRecord& record) {
    if (record.batch) {
        return kBatch;
    }
    if (record.compact) {
        return kCompact;
    }
    return record.clear ? kClear : kAppend;
}

bool knownKind(std::uint8_t kind) {
    return kind >= kAppend && kind <= kBatch;
}

constexpr std::array<std::uint32_t, 256> crcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1) != 0 ? (value >> 1) ^ kCastagnoli : value >> 1;
        }
        table[i] = value;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = crcTable();

// Shifting instead of copying memory puts the low byte first on any host: the u32 258 becomes 02
// 01 00 00.
template <typename T>
void put(std::string& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i)));
    }
}

template <typename T>
T get(std::string_view bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return static_cast<T>(value);
}

void appendPayload(std::string& out, const journalRecord& record) {
    put<std::uint8_t>(out, kindOf(record));
    put<std::int64_t>(out, record.nodeID);
    put<std::int64_t>(out, record.revNbr);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(record.keyName.size()));
    out += record.keyName;
    out += record.revision;
}

// Decodes a payload whose length is known to hold the fixed part.
bool readPayload(std::string_view payload, journalRecord& record) {
    const auto kind = get<std::uint8_t>(payload, 0);
    const auto nameLength = get<std::uint32_t>(payload, 17);
    // The name length is compared with what is left after the fixed part: a payload of 30 bytes
    // allows a name of at most 9. The subtraction cannot wrap, because the callers have checked
    // for at least 21 bytes. `record` is untouched when this fails.
    if (!knownKind(kind) || nameLength > payload.size() - kFixedPayload) {
        return false;
    }
    record.clear = kind == kClear;
    record.compact = kind == kCompact;
    record.batch = kind == kBatch;
    record.nodeID = get<std::int64_t>(payload, 1);
    record.revNbr = get<std::int64_t>(payload, 9);
    record.keyName.assign(payload.substr(kFixedPayload, nameLength));
    record.revision.assign(payload.substr(kFixedPayload + nameLength));
    return true;
}

}  // namespace

std::uint32_t Crc32c(std::string_view bytes) {
    std::uint32_t crc = ~0u;
    for (const char byte : bytes) {
        crc = kCrcTable[(crc ^ static_cast<unsigned char>(byte)) & 0xff] ^ (crc >> 8);
    }
    return ~crc;
}

void AppendRecord(std::string& out, const journalRecord& record) {
    const std::size_t start = out.size();
    // Room for the header is made first, since length and checksum are known only once the payload
    // stands behind it. The header is built in a string of its own: growing `out` now could move
    // the bytes `payload` views.
    out.resize(start + kHeader);
    appendPayload(out, record);
    const std::string_view payload = std::string_view(out).substr(start + kHeader);
    std::string header;
    put<std::uint32_t>(header, static_cast<std::uint32_t>(payload.size()));
    put<std::uint32_t>(header, Crc32c(payload));
    std::memcpy(out.data() + start, header.data(), kHeader);
}

bool MayStartRecord(std::string_view bytes, std::size_t offset) {
    // `offset` must not lie past the end, or the unsigned subtraction wraps. At least one payload
    // byte is needed to read the kind.
    if (bytes.size() - offset <= kHeader) {
        return false;
    }
    const auto length = get<std::uint32_t>(bytes, offset);
    const auto kind = get<std::uint8_t>(bytes, offset + kHeader);
    return length >= kFixedPayload && length <= bytes.size() - offset - kHeader && knownKind(kind);
}

// `offset` is taken by value and `next` is written only for a whole record, so a caller may pass
// one variable for both and still has the old position after kBad or kEnd.
recordRead ReadRecord(std::string_view bytes, std::size_t offset, journalRecord& record,
                      std::size_t& next) {
    if (offset == bytes.size()) {
        return recordRead::kEnd;
    }
    if (bytes.size() - offset < kHeader) {
        return recordRead::kBad;
    }
    const auto length = get<std::uint32_t>(bytes, offset);
    // Zeros fail here as a length of 0, so a zero-filled tail comes back as kBad and the caller
    // has to tell it from damage.
    if (length < kFixedPayload || length > bytes.size() - offset - kHeader) {
        return recordRead::kBad;
    }
    const std::string_view payload = bytes.substr(offset + kHeader, length);
    if (Crc32c(payload) != get<std::uint32_t>(bytes, offset + 4)) {
        return recordRead::kBad;
    }
    if (!readPayload(payload, record)) {
        return recordRead::kBad;
    }
    next = offset + kHeader + length;
    return recordRead::kWhole;
}

void AppendBatchEntry(std::string& batch, const journalRecord& record) {
    const std::size_t start = batch.size();
    // The length is written as 0 and patched below once the payload is in place. A name of 2 bytes
    // and an empty revision give 21 + 2 = 23, stored as 17 00 00 00 in hex.
    put<std::uint32_t>(batch, 0);
    appendPayload(batch, record);
    const auto length = static_cast<std::uint32_t>(batch.size() - start - 4);
    for (std::size_t i = 0; i < 4; ++i) {
        batch[start + i] = static_cast<char>(length >> (8 * i));
    }
}

bool ReadBatch(const journalRecord& batch, std::vector<journalRecord>& records) {
    records.clear();
    const std::string_view bytes = batch.revision;
    for (std::size_t offset = 0; offset < bytes.size();) {
        if (bytes.size() - offset < 4) {
            return false;
        }
        const auto length = get<std::uint32_t>(bytes, offset);
        if (length < kFixedPayload || length > bytes.size() - offset - 4) {
            return false;
        }
        journalRecord record;
        // An entry that is itself a batch is refused, so batches never nest. On false, `records`
        // may still hold the entries decoded so far.
        if (!readPayload(bytes.substr(offset + 4, length), record) || record.batch) {
            return false;
        }
        records.push_back(std::move(record));
        offset += 4 + length;
    }
    return static_cast<std::int64_t>(records.size()) == batch.revNbr;
}

}  // namespace serdeHandling
