#pragma once
// Compaction: a key's revisions before a number are dropped, the kept ones keep their numbers,
// and the next append goes on counting from the newest. The node's file then holds only the kept
// revisions, in the node document's own form, their `rev_nbr` members telling the numbers;
// such a file is read back with its numbers when compaction is in use (NumbersFromFiles).
// `revisions_keep` (absent: keep all) compacts every key to its last N revisions as it grows.
#include <cstdint>
#include <optional>

#include "platform/process/error.hpp"
#include "tessaran_utils/bTreeHandling/dataModel.hpp"

namespace bTreeHandling {

struct compactOutcome {
    std::int64_t First = 0;    // the oldest revision kept now
    platform::Error Error;     // why nothing was dropped (see the flags)
    bool Missing = false;      // the key has no revisions (never had any, or cleared)
    bool Beyond = false;       // `before` lies beyond the newest revision, which is always kept
    bool Unavailable = false;  // a shared store could not be reached or did not answer
    bool Unsupported = false;  // the store offers no compaction
};

inline constexpr const char* kCompactBeyond =
    "Revisions can be dropped up to the newest one only -> (Newest: {})";
inline constexpr const char* kCompactMissing = "The key has no revisions -> {}";
inline constexpr const char* kCompactUnsupported =
    "Compaction is not offered with the postgres driver";

// What a read of one revision finds.
enum class revisionState : std::uint8_t {
    kFound,      // Revision is set
    kCleared,    // the key has no revision list (never stored, or cleared)
    kCompacted,  // the number lies before First: dropped by a compaction
    kBeyond,     // the number lies beyond Newest (or is negative)
};

struct revisionRead {
    revisionState State = revisionState::kCleared;
    DataModel Revision;
    std::int64_t First = 0;    // the oldest revision held (0 when nothing was dropped)
    std::int64_t Newest = -1;  // the newest revision held, -1 for none
};

// The settings of compaction, read once at start-up: `revisions_keep` (0: keep all; must be
// positive when set), and whether numbers are read from node files, which holds when
// `revisions_keep` or `api_path` is set (the keys under which revisions can be dropped).
struct compactionOptions {
    std::int64_t keep = 0;
    bool numbersFromFiles = false;
};
compactionOptions ReadCompactionOptions();
void UseCompactionOptions(compactionOptions options);
const compactionOptions& CompactionOptions();

}  // namespace bTreeHandling
