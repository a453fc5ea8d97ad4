#pragma once
// The storage directory a server works in. The server holds it open for its whole run and locks
// it against a second server: an exclusive flock on the directory's own descriptor, so that no
// lock file is left behind for the loader to refuse. A change of `storage_target` moves the lock:
// saves still running in the old directory finish there, everything later goes to the new one.
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/process/error.hpp"
#include "tessaran_utils/serdeHandling/groupCommit.hpp"
#include "tessaran_utils/serdeHandling/spareFiles.hpp"

namespace serdeHandling {

// An open descriptor of a directory, closed (and so unlocked) with the last reference, which
// also removes the spares of its saves; the syncs of its entries are shared by concurrent callers.
struct heldDirectory {
    // The path it was opened by names it in the error of a failed sync.
    heldDirectory(int descriptor, std::string openedAs);
    heldDirectory(const heldDirectory&) = delete;
    heldDirectory& operator=(const heldDirectory&) = delete;
    ~heldDirectory();

    // Whether `path` still names this directory (one stat): not once it was removed, moved away
    // or made again, when its lock no longer keeps a second server out.
    bool NamedBy(const std::string& name) const;

    const int fd;
    const std::string path;
    groupCommit entrySync;
    sparePool spares;

  private:
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

class storageDirectory {
  public:
    storageDirectory(std::string path, std::shared_ptr<heldDirectory> held)
        : path_(std::move(path)), held_(std::move(held)) {}

    // The directory as `storage_target` named it; node files are `<Path()>/<NodeID>.json`.
    const std::string& Path() const { return path_; }
    // The held descriptor; none when the directory is not held open.
    const std::shared_ptr<heldDirectory>& Held() const { return held_; }

    // Makes every entry created, renamed or removed in the directory before the call durable
    // (an fsync of the directory, shared with concurrent callers when it is held open). A caller
    // whose reply waits on it ends the process when it fails (syncFailure.hpp).
    [[nodiscard]] platform::Error SyncEntries() const;

  private:
    std::string path_;
    std::shared_ptr<heldDirectory> held_;
};

using directoryRef = std::shared_ptr<const storageDirectory>;

// Takes the lock on the directory named by `storage_target` before anything in it is touched
// and keeps it while the process runs; from then on every store operation works in the locked
// directory only, and the lock follows `storage_target`. Logs fatal "The storage directory is
// locked by another server -> (<directory>)" when another process holds it. A directory that
// cannot be opened is left to the loader, which reports it. At exit the spares of saves are
// removed from the locked directory.
void LockStorage();

// From now on the locked directory stays where it is whatever `storage_target` says (for the
// journal, whose records need the node files beside them); a new value is logged at warning.
void PinStorage();

// The directory of `storage_target` for one store operation. Until LockStorage was called it is
// only the named path, not held open; afterwards it is the locked directory, or the error when
// the directory named now cannot be opened or is locked by another process. A locked directory
// that `storage_target` no longer names (removed, or removed and made again) is left: the lock
// is taken on what the name reaches now, the error when that cannot be had; while the journal
// pins the directory, the error "The storage directory is no longer the one of the start ->
// (<directory>)".
std::pair<directoryRef, platform::Error> CurrentDirectory();

}  // namespace serdeHandling
