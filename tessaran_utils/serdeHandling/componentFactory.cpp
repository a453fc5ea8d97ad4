/*
 * Turns the storage settings into function pointers for saving, removing and loading nodes.
 * requireDriver checks the driver name for the factories; the file system store then splits again
 * into plain files or the journal. The remaining functions pass straight on to the PostgreSQL
 * driver without looking at the driver name, so callers ask DatabaseStore first.
 */
#include "tessaran_utils/serdeHandling/componentFactory.hpp"

#include <atomic>
#include <string_view>

#include "platform/process/panic.hpp"
#include "tessaran_utils/serdeHandling/fileSystemDriver.hpp"
#include "tessaran_utils/serdeHandling/journal.hpp"
#include "tessaran_utils/serdeHandling/postgresDriver.hpp"
#include "tessaran_utils/serdeHandling/postgresFailover.hpp"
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

// The entries follow the field order of StagedDriver: admit, write, await, synced, settle. The
// first four share signatures with none of each other, but the order still has to match the
// struct.
constexpr StagedDriver kJournalStaged{AwaitJournalRoom, writeToJournal, awaitJournal, journalSynced,
                                      settleInJournal};
// Holds a pointer only: an overriding driver must stay alive until it is replaced and no caller
// uses it any more.
std::atomic<const StagedDriver*> overridden{nullptr};

enum class driver : std::uint8_t { fileSystem, postgres };

// The driver the settings name; `postgres` without a connection string and the other known
// names are refused with their own text.
driver requireDriver() {
    // The name is compared exactly, so "FileSystem" with capitals ends at kUnknownDriver.
    const std::string name = configMap::GetStringOf(kDriverSetting);
    if (name == "filesystem") {
        return driver::fileSystem;
    }
    if (name == "mssql") {
        throw platform::process::Panic(kNoMsSql);
    }
    if (name == "postgres") {
        if (PostgresSelected()) {
            return driver::postgres;
        }
        throw platform::process::Panic(kNoPostgres);
    }
    throw platform::process::Panic(kUnknownDriver);
}

}  // namespace

DriverOperation DriverFactory(essentials::Control action) {
    const bool remove = action == essentials::Control::ActionDelete;
    if (requireDriver() == driver::postgres) {
        return remove ? deleteFromPostgres : saveToPostgres;
    }
    // The journal setting matters only for the file system store, as PostgreSQL has returned
    // above.
    if (StorageOptions().journal) {
        return remove ? deleteToJournal : saveToJournal;
    }
    return remove ? deleteFromFileSystem : saveToFileSystem;
}

const StagedDriver* StagedDriverFactory() {
    // The override comes before the settings are read, so it works with any driver name. The
    // acquire pairs with the release in OverrideStagedDriver, so the table's contents are visible
    // along with its pointer.
    if (const StagedDriver* driver = overridden.load(std::memory_order_acquire)) {
        return driver;
    }
    // With either option off this returns null before requireDriver runs, so an unknown driver
    // name raises nothing here.
    if (!StorageOptions().journal || !StorageOptions().sync) {
        return nullptr;
    }
    return requireDriver() == driver::postgres ? nullptr : &kJournalStaged;
}

void OverrideStagedDriver(const StagedDriver* driver) {
    overridden.store(driver, std::memory_order_release);
}

// The journal has no loader of its own: with it or without it, nodes are loaded by
// loadContainerFormDisk.
LoaderOperation LoaderFactory() {
    return requireDriver() == driver::postgres ? loadFromPostgres : loadContainerFormDisk;
}

bool DatabaseStore() {
    return PostgresSelected();
}

// PostgresUnreachable is asked only when PostgreSQL is selected; a file system store is never
// degraded.
bool StoreDegraded() {
    return PostgresSelected() && PostgresUnreachable();
}

fetchedNode FetchStoredNode(std::int64_t nodeID) {
    return FetchPostgresNode(nodeID);
}

polledChanges PollStoredChanges() {
    return PollPostgresChanges();
}

std::pair<std::vector<std::int64_t>, platform::Error> StoredNodeIDs() {
    return PostgresNodeIDs();
}

platform::Error PruneStoredChanges(std::chrono::milliseconds budget) {
    return PrunePostgresChanges(budget);
}

std::int32_t StoredChangesPollMillis() {
    return PostgresPollMillis();
}

}  // namespace serdeHandling
