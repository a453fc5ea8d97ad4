#pragma once
// The file-system driver: one file per node, `<storage_target>/<NodeID>.json`, holding exactly
// the node's document. A save writes a temporary file in the same directory and renames it over
// the node file, so a process that ends in the middle of a save never leaves a truncated
// document; unsynced saves can still be truncated by a power cut. The plain store (neither sync
// nor journal) goes by the `storage_target` path, so its directory holds only node files at rest.
// With the journal, an unsynced save and a save of a nodeFileBatch over a node file of the held
// storage directory write a spare file instead and swap the names (spareFiles.hpp). A new node
// file gets the mode 0660 (the umask applies), an existing one keeps its mode.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/error.hpp"
#include "tessaran_utils/serdeHandling/componentFactory.hpp"
#include "tessaran_utils/serdeHandling/spareFiles.hpp"

namespace serdeHandling {

// Temporary files of saves are named `.save-<NodeID>-<pid>-<counter>.tmp`. One that is still
// there at start-up is the leftover of an interrupted save; its node file is untouched.
inline constexpr std::string_view kTemporaryPrefix = ".save-";
inline constexpr std::string_view kTemporarySuffix = ".tmp";

// Whether a directory entry's name follows the temporary file pattern.
bool IsLeftoverTemporary(std::string_view filename);

// With `storage_sync`, a failed data or directory sync ends the process (syncFailure.hpp); a
// failure before any sync returns the system's error with nothing changed.
[[nodiscard]] platform::Error saveToFileSystem(const IHandelSerialization& node);
[[nodiscard]] platform::Error deleteFromFileSystem(const IHandelSerialization& node);
// Logs fatal "Error by loading file from disk -> (<path>)", with the system's reason beside it,
// when the file cannot be read.
std::string loadContainerFormDisk(std::int64_t nodeID);
// The node's file into a buffer the caller reuses; the system's reason when it cannot be read,
// which is not logged.
[[nodiscard]] platform::Error ReadNodeFileInto(std::int64_t nodeID, std::string& content);
// What loadContainerFormDisk does for a file that cannot be read, for the reason given.
[[noreturn]] void FailedLoad(std::int64_t nodeID, const std::string& reason);

class storageDirectory;
// Brings the node's file in the directory to the state given: the document written through a
// temporary file, or the file removed (a missing one is fine) when there is no document. With
// sync, the result is on stable storage when it returns; a failed sync ends the process.
[[nodiscard]] platform::Error storeNodeFile(const storageDirectory& directory, std::int64_t nodeID,
                                            const std::optional<std::string>& document, bool sync);

// Synced node-file saves whose names are made durable together, by one directory sync for many
// saves (the storage journal's background saver, and the replay). Store makes the document's data
// durable and puts it in place, and Commit makes the names of every Store that returned before it
// durable; the spares that Stores swapped out keep the replaced documents until a Commit covers
// them (spareFiles.hpp), and a failed Commit leaves them to the next one. So a node's name holds
// a whole document at every moment a power cut could strike. Stores may run concurrently, also
// with a Commit (which then need not cover them).
class nodeFileBatch {
  public:
    explicit nodeFileBatch(std::shared_ptr<const storageDirectory> directory);
    nodeFileBatch(const nodeFileBatch&) = delete;
    nodeFileBatch& operator=(const nodeFileBatch&) = delete;
    // Spares that no Commit covered stay in the directory for the next start to remove.
    ~nodeFileBatch();

    // Brings the node's file to the state given, as storeNodeFile does.
    [[nodiscard]] platform::Error Store(std::int64_t nodeID,
                                        const std::optional<std::string>& document);
    [[nodiscard]] platform::Error Commit();

  private:
    const std::shared_ptr<const storageDirectory> directory_;
    std::mutex mutex_;
    std::vector<swappedSpare> uncovered_;
};

// `<storage_target>/<NodeID>.json`, the setting used as it is.
std::string defineFilePath(std::int64_t nodeID);
// `<directory>/<NodeID>.json`.
std::string nodeFilePath(std::string_view directory, std::int64_t nodeID);

}  // namespace serdeHandling
