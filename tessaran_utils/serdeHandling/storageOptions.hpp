#pragma once
// The durability settings of the store, read once at start-up: `storage_sync` (acknowledge a
// change only once it is on stable storage) and `storage_journal` (write changes to the journal
// first, node files in the background). Both are booleans; absent or empty means false.
namespace serdeHandling {

struct storageOptions {
    bool sync = false;
    bool journal = false;
};

// Reads both settings; raises "Cannot convert to Bool -> <value>" for a malformed one.
storageOptions ReadStorageOptions();

// The options in force; set before the first store operation, read by every one.
void UseStorageOptions(storageOptions options);
const storageOptions& StorageOptions();

}  // namespace serdeHandling
