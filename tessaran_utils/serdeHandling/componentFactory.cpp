#include "tessaran_utils/serdeHandling/componentFactory.hpp"

#include <string_view>

#include "platform/process/panic.hpp"
#include "tessaran_utils/serdeHandling/fileSystemDriver.hpp"
#include "tessaran_utils/serdeHandling/journal.hpp"
#include "tessaran_utils/serdeHandling/storageOptions.hpp"
#include "utils/configMap/configMap.hpp"

namespace serdeHandling {
namespace {

constexpr std::string_view kDriverSetting = "serde_driver";
constexpr const char* kNoMsSql = "The MSSql driver is not available in this version";
constexpr const char* kNoPostgres =
    "The Postgres (CockroachDB) driver is not available in this version";
constexpr const char* kUnknownDriver =
    "Unknown store system driver - Please check the VAR -serde_driver- in your config file";

// The file system is the only driver there is; the other known names are refused with their
// own text.
void requireFileSystemDriver() {
    const std::string name = configMap::GetStringOf(kDriverSetting);
    if (name == "filesystem") {
        return;
    }
    if (name == "mssql") {
        throw platform::process::Panic(kNoMsSql);
    }
    if (name == "postgres") {
        throw platform::process::Panic(kNoPostgres);
    }
    throw platform::process::Panic(kUnknownDriver);
}

}  // namespace

DriverOperation DriverFactory(essentials::Control action) {
    requireFileSystemDriver();
    const bool remove = action == essentials::Control::ActionDelete;
    if (StorageOptions().journal) {
        return remove ? deleteToJournal : saveToJournal;
    }
    return remove ? deleteFromFileSystem : saveToFileSystem;
}

LoaderOperation LoaderFactory() {
    requireFileSystemDriver();
    return loadContainerFormDisk;
}

}  // namespace serdeHandling
