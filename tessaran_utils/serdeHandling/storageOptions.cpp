/*
 * Reads the two durability settings and keeps one process-wide copy, which stays at both false
 * until UseStorageOptions replaces it.
 */
#include "tessaran_utils/serdeHandling/storageOptions.hpp"

#include <string_view>

#include "utils/configMap/configMap.hpp"

namespace serdeHandling {
namespace {

storageOptions inForce;

// Testing for empty first gives false without reaching the conversion.
bool optionalBool(std::string_view key) {
    return !configMap::GetStringOf(key).empty() && configMap::GetBoolOf(key);
}

}  // namespace

storageOptions ReadStorageOptions() {
    return {optionalBool("storage_sync"), optionalBool("storage_journal")};
}

void UseStorageOptions(storageOptions options) {
    inForce = options;
}

const storageOptions& StorageOptions() {
    return inForce;
}

}  // namespace serdeHandling
