#pragma once
// Spare files for replacing node files that exist. An unsynced save writes the document into an
// emptied spare and swaps the names of the spare and the node file (renameat2 RENAME_EXCHANGE):
// the node file is the new document at once, and the spare's name now holds the old document's
// file, which is emptied at once (no file keeps a replaced document) and written by the next
// save. The file system thus neither allocates nor frees
// an inode per save; on ext4 without a journal an allocation scans past every recently freed
// inode of its group, which had become most of the cost of a save, all of it inside the
// directory's lock.
//
// Spares are named like the temporary files of saves, so one left behind by a killed process is
// removed at the next start. The pool removes the spares at rest when its directory is let go
// and at exit; a spare a save is using is back in the pool or gone when the save returns.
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

class sparePool {
  public:
    sparePool() = default;
    sparePool(const sparePool&) = delete;
    sparePool& operator=(const sparePool&) = delete;

    // A spare at rest, taken out of the pool; none when all are in use.
    std::optional<spareFile> Take();
    void Put(spareFile spare);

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
