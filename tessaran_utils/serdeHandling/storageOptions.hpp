#pragma once
// The durability settings of the store, read once at start-up: `storage_sync` (acknowledge a
// change only once it is on stable storage) and `storage_journal` (write changes to the journal
// first, node files in the background). Both are booleans; absent or empty means false. And
// `storage_journal_limit_mb`, the size the journal's files may take, in MiB (a positive number).
#include <cstdint>

namespace serdeHandling {

inline constexpr std::uint64_t kDefaultJournalLimit = std::uint64_t{2} << 20;

struct storageOptions {
    bool sync = false;
    bool journal = false;
    std::uint64_t journalLimit = kDefaultJournalLimit;  // bytes
};

// Reads the settings; raises "Cannot convert to Bool -> <value>" for a malformed boolean,
// "storage_journal_limit_mb must be a positive number of MiB -> <value>" for a limit below 1.
storageOptions ReadStorageOptions();

// The options in force; set before the first store operation, read by every one.
void UseStorageOptions(storageOptions options);
const storageOptions& StorageOptions();

}  // namespace serdeHandling
