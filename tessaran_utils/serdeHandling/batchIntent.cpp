/*
 * Stores a batch of node changes so that the node files end up with all of it or none.
 * saveBatchToFileSystem first gathers, for each node, the document it is to hold and the file it
 * has now, and packs the changes into one journal record. intentFile puts that record on disk
 * before the first node file is touched, and it is removed only once the node files are all
 * rewritten or all put back. An error before the first rewrite returns with the node files
 * untouched.
 */
#include "tessaran_utils/serdeHandling/batchIntent.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "platform/fs/fs.hpp"
#include "platform/logging/logging.hpp"
#include "tessaran_utils/serdeHandling/fileSystemDriver.hpp"
#include "tessaran_utils/serdeHandling/journal.hpp"
#include "tessaran_utils/serdeHandling/journalRecord.hpp"
#include "tessaran_utils/serdeHandling/storageDirectory.hpp"
#include "tessaran_utils/serdeHandling/syncFailure.hpp"

namespace serdeHandling {
namespace {

constexpr const char* kNoChange = "The batch carries no change of a node";
constexpr const char* kNotPutBack =
    "Can not put back the node files of a failed batch -> ({}) | (Batch: {})";
constexpr mode_t kIntentMode = 0660;

// Starts at 1 in each process, so a number may already name a journal file in the directory;
// create() then tries the next one.
std::atomic<std::uint64_t> nextIntent{1};

std::string systemError(std::string_view step, std::string_view path, int error) {
    return fmt::format("{} {}: {}", step, path, std::generic_category().message(error));
}

struct batchNode {
    std::int64_t nodeID = 0;
    std::optional<std::string> after;   // none: the node's file goes
    std::optional<std::string> before;  // none: it had none
};

// The intent file, open and written whole, or the error that left nothing behind.
class intentFile {
  public:
    intentFile(const storageDirectory& directory, std::string bytes)
        : directory_(directory), bytes_(std::move(bytes)) {}
    intentFile(const intentFile&) = delete;
    intentFile& operator=(const intentFile&) = delete;
    ~intentFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // On a returned error no intent file is left open, and the caller must not call Remove(). A
    // failed sync is not returned but handed to StopAfterFailedSync or RequireSynced.
    [[nodiscard]] platform::Error Write() {
        if (auto failed = create()) {
            return failed;
        }
        // write may take only part of the bytes, so `rest` shrinks by what was written until
        // nothing is left.
        for (std::string_view rest = bytes_; !rest.empty();) {
            const ssize_t written = ::write(fd_, rest.data(), rest.size());
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written < 0) {
                // Kept before Remove(), whose system calls may overwrite errno.
                const int error = errno;
                Remove();
                return systemError("write", path(), error);
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        if (::fdatasync(fd_) != 0) {
            StopAfterFailedSync(systemError("fdatasync", path(), errno));
        }
        // fdatasync covers the file's bytes but not its name in the directory; without this a
        // crash could lose the whole intent after node files were rewritten.
        RequireSynced(directory_.SyncEntries());
        return std::nullopt;
    }

    // Needs the descriptor that Write() opened. Setting fd_ to -1 keeps the destructor from
    // closing it a second time; the destructor itself never removes the file.
    void Remove() {
        if (directory_.Held()) {
            ::unlinkat(directory_.Held()->fd, name_.c_str(), 0);
        } else {
            ::unlink(path().c_str());
        }
        ::close(fd_);
        fd_ = -1;
    }

    std::string path() const { return fmt::format("{}/{}", directory_.Path(), name_); }

  private:
    [[nodiscard]] platform::Error create() {
        for (;;) {
            name_ = fmt::format("{}{}", kJournalPrefix, nextIntent.fetch_add(1));
            // O_EXCL refuses an existing name, so a record already in the directory is never
            // overwritten.
            constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
            fd_ = directory_.Held()
                      ? ::openat(directory_.Held()->fd, name_.c_str(), kFlags, kIntentMode)
                      : ::open(path().c_str(), kFlags, kIntentMode);
            if (fd_ >= 0) {
                return std::nullopt;
            }
            if (errno != EEXIST) {
                return systemError("open", path(), errno);
            }
        }
    }

    // Only referenced, so the directory must outlive the intent.
    const storageDirectory& directory_;
    const std::string bytes_;
    std::string name_;
    int fd_ = -1;
};

// The node's file as it is now: none when it has none.
[[nodiscard]] platform::Error readBefore(const storageDirectory& directory, batchNode& node) {
    const std::string path = nodeFilePath(directory.Path(), node.nodeID);
    platform::fs::FileContent content = platform::fs::ReadWholeFile(path);
    if (!content.error) {
        node.before = std::move(content.bytes);
        return std::nullopt;
    }
    // A failed read counts as "no file" only when the file is really absent. Any other failure
    // must stop the batch, since putting back a node without `before` would remove its file.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        return std::nullopt;
    }
    return content.error;
}

}  // namespace

platform::Error saveBatchToFileSystem(const std::vector<const IHandelSerialization*>& nodes) {
    const auto [directory, refused] = CurrentDirectory();
    if (refused) {
        return refused;
    }
    journalRecord batch;
    batch.batch = true;
    // For a batch record revNbr holds the number of nodes: three nodes give 3, with their entries
    // joined in `revision`.
    batch.revNbr = static_cast<std::int64_t>(nodes.size());
    std::vector<batchNode> changed(nodes.size());
    // Nothing is written in this loop, so it can return at any node. Each `before` is read ahead
    // of the first rewrite and is therefore the state to go back to.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::optional<nodeChange> change = nodes[i]->Change();
        if (!change) {
            return kNoChange;
        }
        changed[i].nodeID = nodes[i]->GetNodeID();
        journalRecord record{change->clear, changed[i].nodeID, change->revNbr,
                             std::string(change->keyName), change->revision};
        record.compact = change->compact;
        AppendBatchEntry(batch.revision, record);
        changed[i].after = change->after->Document();
        if (auto failed = readBefore(*directory, changed[i])) {
            return failed;
        }
    }
    std::string bytes;
    AppendRecord(bytes, batch);
    intentFile intent(*directory, std::move(bytes));
    if (auto failed = intent.Write()) {
        return failed;
    }
    for (std::size_t i = 0; i < changed.size(); ++i) {
        platform::Error failed =
            storeNodeFile(*directory, changed[i].nodeID, changed[i].after, true);
        if (!failed) {
            continue;
        }
        // Only the files already rewritten are put back: when node 2 fails, nodes 0 and 1 are.
        for (std::size_t back = 0; back < i; ++back) {
            if (auto lost =
                    storeNodeFile(*directory, changed[back].nodeID, changed[back].before, true)) {
                platform::logging::Fatalf(kNotPutBack, *lost, intent.path());
            }
        }
        intent.Remove();
        // If the removal were lost in a crash, the next replay would roll forward a batch that was
        // reported as failed.
        RequireSynced(directory->SyncEntries());
        return failed;
    }
    intent.Remove();
    // An intent that came back after a crash would be replayed over changes made to these nodes
    // since.
    RequireSynced(directory->SyncEntries());
    return std::nullopt;
}

}  // namespace serdeHandling
