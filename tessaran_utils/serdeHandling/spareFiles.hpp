#pragma once
// Spare files for replacing node files that exist. A save writes the document into an emptied
// spare (the journal's synced saver syncs its data) and swaps the names of the spare and the node
// file (renameat2 RENAME_EXCHANGE): the node file is the new document at once, and the spare's
// name now holds the old document's file, which is emptied (no file keeps a replaced document)
// and written by a later save. An unsynced save empties it at once; a synced one only once a
// directory sync made the exchange durable, as until then a power cut can give the node's name
// back to that file. The file system thus neither allocates nor frees an inode per save; on ext4
// without a journal an allocation scans past every recently freed inode of its group, which had
// become most of the cost of a save.
//
// Spares are named like the temporary files of saves, so one left behind by a killed process is
// removed at the next start. The pool removes the spares at rest when its directory is let go
// and at exit; a spare a save is using is back in the pool or gone once the save is done, except
// the spare of a synced save whose directory sync failed: its exchange may not be durable, so it
// keeps the replaced document until the next start removes it.
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace serdeHandling {

struct spareFile {
    std::string name;  // in the pool's directory
    mode_t mode = 0;   // permission bits of the file the name holds
    // Owner of the files this process creates: only such a file may become a spare, so that a
    // node file keeps the owner a new file would have.
    uid_t uid = 0;
    gid_t gid = 0;
};

// A spare whose name holds the file a save swapped out, until it is retired.
struct swappedSpare {
    spareFile spare;
    // The replaced file had no other name and this process's owner, so it may serve as a spare.
    bool reusable = false;
};

class sparePool {
  public:
    sparePool() = default;
    sparePool(const sparePool&) = delete;
    sparePool& operator=(const sparePool&) = delete;

    // A spare at rest, taken out of the pool; none when all are in use.
    std::optional<spareFile> Take();
    void Put(spareFile spare);

    // Empties a swapped-out spare and puts it back, or removes it when it must not serve again
    // (or cannot be emptied). A synced save retires its spare only once the exchange is durable:
    // emptied before, a power cut could leave the node's name on the emptied file.
    void Retire(int directoryFd, swappedSpare swapped);

    // Whether saves go through spares: until the file system refuses an exchange.
    bool Exchanges() const { return exchanges_.load(std::memory_order_relaxed); }
    void StopExchanges() { exchanges_.store(false, std::memory_order_relaxed); }

    // Removes the spares at rest from the directory.
    void RemoveAll(int directoryFd) noexcept;

  private:
    std::mutex mutex_;
    std::vector<spareFile> atRest_;
    std::atomic<bool> exchanges_{true};
};

}  // namespace serdeHandling
