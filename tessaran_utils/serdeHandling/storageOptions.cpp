/*
 * Turns the storage settings into one checked value and keeps the process-wide copy that
 * StorageOptions hands out by reference. That copy has no lock, so UseStorageOptions must not run
 * beside a reader.
 */
#include "tessaran_utils/serdeHandling/storageOptions.hpp"

#include <fmt/format.h>

#include <string_view>

#include "platform/process/panic.hpp"
#include "utils/configMap/configMap.hpp"

namespace serdeHandling {
namespace {

constexpr std::string_view kLimitSetting = "storage_journal_limit_mb";
constexpr const char* kBadLimit = "storage_journal_limit_mb must be a positive number of MiB -> {}";

storageOptions inForce;

// The text is tested first, so an empty setting gives false and never reaches the conversion.
bool optionalBool(std::string_view key) {
    return !configMap::GetStringOf(key).empty() && configMap::GetBoolOf(key);
}

}  // namespace

storageOptions ReadStorageOptions() {
    storageOptions options{optionalBool("storage_sync"), optionalBool("storage_journal")};
    if (!configMap::GetStringOf(kLimitSetting).empty()) {
        const std::int32_t mebibytes = configMap::GetInt32Of(kLimitSetting);
        if (mebibytes <= 0) {
            throw platform::process::Panic(fmt::format(kBadLimit, mebibytes));
        }
        // Widened to 64 bits before the shift: 4096 MiB becomes 4294967296 bytes, which 32 bits
        // cannot hold.
        options.journalLimit = static_cast<std::uint64_t>(mebibytes) << 20;
    }
    return options;
}

void UseStorageOptions(storageOptions options) {
    inForce = options;
}

const storageOptions& StorageOptions() {
    return inForce;
}

}  // namespace serdeHandling
