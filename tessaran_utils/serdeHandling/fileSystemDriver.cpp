#include "tessaran_utils/serdeHandling/fileSystemDriver.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/fs/fs.hpp"
#include "platform/logging/logging.hpp"
#include "tessaran_utils/serdeHandling/storageDirectory.hpp"
#include "tessaran_utils/serdeHandling/storageOptions.hpp"
#include "tessaran_utils/serdeHandling/syncFailure.hpp"
#include "tessaran_utils/serdeHandling/unnamedFile.hpp"
#include "utils/configMap/configMap.hpp"

namespace serdeHandling {
namespace {

constexpr std::string_view kTargetSetting = "storage_target";
constexpr const char* kLoadFailed = "Error by loading file from disk -> ({})";
constexpr mode_t kNewFileMode = 0660;
constexpr int kCreateAttempts = 100;

std::string systemError(std::string_view step, std::string_view path, int error) {
    return fmt::format("{} {}: {}", step, path, std::generic_category().message(error));
}

std::string temporaryPath(std::string_view directory, std::int64_t nodeID) {
    static std::atomic<std::uint64_t> counter{0};
    return fmt::format("{}{}{}-{}-{}{}", directory, kTemporaryPrefix, nodeID, ::getpid(),
                       counter.fetch_add(1, std::memory_order_relaxed), kTemporarySuffix);
}

// The temporary file of one save: removed again unless the save went through.
class temporaryFile {
  public:
    temporaryFile() = default;
    temporaryFile(const temporaryFile&) = delete;
    temporaryFile& operator=(const temporaryFile&) = delete;
    ~temporaryFile() {
        // Clean-up after a failed save, which reports its own error: a temporary file that
        // stays behind is removed by the next start.
        if (fd_ >= 0) {
            static_cast<void>(::close(fd_));
        }
        if (created_ && !kept_) {
            static_cast<void>(::unlink(path_.c_str()));
        }
    }

    // Creates a file that did not exist before, so that a leftover of an earlier process with
    // the same name is never reused.
    [[nodiscard]] platform::Error Create(std::string_view directory, std::int64_t nodeID) {
        for (int attempt = 1;; ++attempt) {
            path_ = temporaryPath(directory, nodeID);
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
            if (fd_ >= 0) {
                created_ = true;
                return std::nullopt;
            }
            if (errno != EEXIST || attempt == kCreateAttempts) {
                return systemError("open", path_, errno);
            }
        }
    }
    [[nodiscard]] platform::Error Close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            return systemError("close", path_, errno);
        }
        return std::nullopt;
    }
    void Keep() { kept_ = true; }
    // The file stays, and its descriptor is the caller's.
    int Release() {
        kept_ = true;
        return std::exchange(fd_, -1);
    }

    int Fd() const { return fd_; }
    const std::string& Path() const { return path_; }

  private:
    int fd_ = -1;
    std::string path_;
    bool created_ = false;
    bool kept_ = false;
};

// A node file that is not there is removed already.
platform::Error removalError(const std::string& path, int error) {
    if (error == ENOENT) {
        return std::nullopt;
    }
    return systemError("remove", path, error);
}

[[nodiscard]] platform::Error writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemError("write", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

std::optional<mode_t> existingMode(const std::string& path) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) != 0) {
        return std::nullopt;
    }
    return existing.st_mode & 07777;
}

[[nodiscard]] platform::Error syncData(const temporaryFile& file) {
    if (::fdatasync(file.Fd()) != 0) {
        return systemError("fdatasync", file.Path(), errno);
    }
    return std::nullopt;
}

// The spare a save writes into, emptied: one at rest, or a new file when all are in use. Back
// in the pool after a swap (holding the old document's file, unless that file must not become
// a spare), removed otherwise.
class spareInUse {
  public:
    explicit spareInUse(heldDirectory& held) : held_(held) {}
    spareInUse(const spareInUse&) = delete;
    spareInUse& operator=(const spareInUse&) = delete;
    ~spareInUse() {
        if (fd_ >= 0) {
            static_cast<void>(::close(fd_));
        }
        if (!spare_.name.empty()) {
            // Clean-up after a failed save, which reports its own error.
            static_cast<void>(::unlinkat(held_.fd, spare_.name.c_str(), 0));
        }
    }

    [[nodiscard]] platform::Error Open(std::string_view directory, std::int64_t nodeID) {
        directory_ = directory;
        // A spare removed by somebody else is forgotten. Spares at rest were emptied when they
        // were retired, so one is cut only when something wrote into it since.
        while (std::optional<spareFile> atRest = held_.spares.Take()) {
            spare_ = std::move(*atRest);
            fd_ = ::openat(held_.fd, spare_.name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd_ >= 0) {
                return emptied();
            }
            if (errno != ENOENT) {
                return systemError("open", Path(), errno);
            }
        }
        spare_.name.clear();
        temporaryFile created;
        if (auto failed = created.Create(directory, nodeID)) {
            return failed;
        }
        struct stat info {};
        if (::fstat(created.Fd(), &info) != 0) {
            return systemError("stat", created.Path(), errno);
        }
        spare_ = {created.Path().substr(directory.size()),
                  static_cast<mode_t>(info.st_mode & 07777), info.st_uid, info.st_gid};
        fd_ = created.Release();
        return std::nullopt;
    }

    [[nodiscard]] platform::Error Write(std::string_view document, mode_t mode, bool sync) {
        if (spare_.mode != mode) {
            if (::fchmod(fd_, mode) != 0) {
                return systemError("chmod", Path(), errno);
            }
            spare_.mode = mode;
        }
        if (auto failed = writeAll(fd_, document, Path())) {
            return failed;
        }
        if (sync && ::fdatasync(fd_) != 0) {
            return systemError("fdatasync", Path(), errno);
        }
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            return systemError("close", Path(), errno);
        }
        return std::nullopt;
    }

    // The spare's name now holds the replaced file, described by replaced; it is the caller's
    // to retire (retireSpare).
    swappedSpare Swapped(const struct stat& replaced) {
        const bool reusable = replaced.st_nlink == 1 && replaced.st_uid == spare_.uid &&
                              replaced.st_gid == spare_.gid;
        spare_.mode = static_cast<mode_t>(replaced.st_mode & 07777);
        swappedSpare out{std::exchange(spare_, {}), reusable};
        return out;
    }
    // The spare became the node file.
    void Renamed() { spare_.name.clear(); }

    const std::string& Name() const { return spare_.name; }
    std::string Path() const { return directory_ + spare_.name; }

  private:
    [[nodiscard]] platform::Error emptied() const {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) {
            return systemError("stat", Path(), errno);
        }
        if (info.st_size != 0 && ::ftruncate(fd_, 0) != 0) {
            return systemError("truncate", Path(), errno);
        }
        return std::nullopt;
    }

    heldDirectory& held_;
    std::string directory_;
    spareFile spare_;
    int fd_ = -1;
};

bool exchangeRefused(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Writes the document into a spare and swaps it with the node file, the regular file described
// by existing; the spare swapped out goes to swapped. A file system that cannot swap names gets a
// plain rename, and no spares later.
[[nodiscard]] platform::Error swapIntoPlace(heldDirectory& held, const std::string& path,
                                            const struct stat& existing, std::string_view document,
                                            std::int64_t nodeID, bool sync,
                                            std::optional<swappedSpare>& swapped) {
    const std::size_t slash = path.rfind('/') + 1;
    const std::string_view directory(path.data(), slash);
    const char* name = path.c_str() + slash;
    spareInUse spare(held);
    if (auto failed = spare.Open(directory, nodeID)) {
        return failed;
    }
    if (auto failed = spare.Write(document, static_cast<mode_t>(existing.st_mode & 07777), sync)) {
        return failed;
    }
    if (::renameat2(held.fd, spare.Name().c_str(), held.fd, name, RENAME_EXCHANGE) == 0) {
        swapped = spare.Swapped(existing);
        return std::nullopt;
    }
    if (!exchangeRefused(errno)) {
        return systemError("rename", spare.Path(), errno);
    }
    held.spares.StopExchanges();
    if (::renameat(held.fd, spare.Name().c_str(), held.fd, name) != 0) {
        return systemError("rename", spare.Path(), errno);
    }
    spare.Renamed();
    return std::nullopt;
}

// How a save makes its data durable before the rename: not at all, with a failed sync returned
// (the journal's saver, which writes a new file on retry), or with a failed sync ending the
// process (a reply waits on the save).
enum class dataSync : std::uint8_t { none, reported, required };

// mode: that of the node file there, which the new file keeps.
[[nodiscard]] platform::Error writeAndRename(const std::string& path, std::string_view document,
                                             std::int64_t nodeID, dataSync sync,
                                             std::optional<mode_t> mode) {
    const std::string_view directory(path.data(), path.rfind('/') + 1);
    temporaryFile file;
    if (auto failed = file.Create(directory, nodeID)) {
        return failed;
    }
    if (mode && ::fchmod(file.Fd(), *mode) != 0) {
        return systemError("chmod", file.Path(), errno);
    }
    if (auto failed = writeAll(file.Fd(), document, file.Path())) {
        return failed;
    }
    if (sync != dataSync::none) {
        if (auto failed = syncData(file)) {
            if (sync == dataSync::required) {
                StopAfterFailedSync(*failed);
            }
            return failed;
        }
    }
    if (auto failed = file.Close()) {
        return failed;
    }
    if (::rename(file.Path().c_str(), path.c_str()) != 0) {
        return systemError("rename", file.Path(), errno);
    }
    file.Keep();
    return std::nullopt;
}

[[nodiscard]] platform::Error createAndRename(const std::string& path, std::string_view document,
                                              std::int64_t nodeID, dataSync sync) {
    return writeAndRename(path, document, nodeID, sync, existingMode(path));
}

// A node file that is not there yet is made by linking an unnamed file, where that works. A
// node's first revision tries that at once: asking whether the name is taken would search the
// directory under its lock, as the link does again.
[[nodiscard]] platform::Error savePlain(const std::string& path, std::string_view document,
                                        std::int64_t nodeID, bool firstRevision) {
    const std::string_view directory(path.data(), path.rfind('/') + 1);
    if (firstRevision && LinkNewFile(directory, path, document)) {
        return std::nullopt;
    }
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) {
        return writeAndRename(path, document, nodeID, dataSync::none, existing.st_mode & 07777);
    }
    if (!firstRevision && errno == ENOENT && LinkNewFile(directory, path, document)) {
        return std::nullopt;
    }
    // The name may have been taken meanwhile: its file's mode is looked up again.
    return createAndRename(path, document, nodeID, dataSync::none);
}

// Whether the save stores a node's first revision, whose node file is then not there yet.
bool storesFirstRevision(const IHandelSerialization& node) {
    const std::optional<nodeChange> change = node.Change();
    return change && !change->clear && change->revNbr == 0;
}

// Puts the document in place of the node file, its data durable first with sync; its name is
// not synced yet. A save over a node file of the held directory goes through a spare, whose
// swapped-out file goes to swapped; a new node file and a directory not held open take a new
// temporary file.
[[nodiscard]] platform::Error placeDocument(const storageDirectory& storage,
                                            const std::string& path, std::string_view document,
                                            std::int64_t nodeID, bool sync,
                                            std::optional<swappedSpare>& swapped) {
    heldDirectory* held = storage.Held().get();
    if (held != nullptr && held->spares.Exchanges()) {
        struct stat existing {};
        const char* name = path.c_str() + path.rfind('/') + 1;
        if (::fstatat(held->fd, name, &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(existing.st_mode)) {
            return swapIntoPlace(*held, path, existing, document, nodeID, sync, swapped);
        }
    }
    return createAndRename(path, document, nodeID, sync ? dataSync::reported : dataSync::none);
}

// With sync, the new document and its name are on stable storage when it returns, and a failed
// sync ends the process. A synced save of its own takes a new temporary file: through a spare it
// measured slower, as the spare could go back only after the shared directory sync.
[[nodiscard]] platform::Error replaceFile(const storageDirectory& storage, const std::string& path,
                                          std::string_view document, std::int64_t nodeID,
                                          bool sync) {
    if (sync) {
        if (auto failed = createAndRename(path, document, nodeID, dataSync::required)) {
            return failed;
        }
        RequireSynced(storage.SyncEntries());
        return std::nullopt;
    }
    std::optional<swappedSpare> swapped;
    if (auto failed = placeDocument(storage, path, document, nodeID, false, swapped)) {
        return failed;
    }
    if (swapped) {
        storage.Held()->spares.Retire(storage.Held()->fd, std::move(*swapped));
    }
    return std::nullopt;
}

}  // namespace

bool IsLeftoverTemporary(std::string_view filename) {
    return filename.size() > kTemporaryPrefix.size() + kTemporarySuffix.size() &&
           filename.starts_with(kTemporaryPrefix) && filename.ends_with(kTemporarySuffix);
}

std::string defineFilePath(std::int64_t nodeID) {
    return nodeFilePath(configMap::GetStringOf(kTargetSetting), nodeID);
}

std::string nodeFilePath(std::string_view directory, std::int64_t nodeID) {
    return fmt::format("{}/{}.json", directory, nodeID);
}

[[nodiscard]] platform::Error saveToFileSystem(const IHandelSerialization& node) {
    const auto [directory, refused] = CurrentDirectory();
    if (refused) {
        return refused;
    }
    const std::int64_t nodeID = node.GetNodeID();
    const std::string path = nodeFilePath(directory->Path(), nodeID);
    const storageOptions& options = StorageOptions();
    if (!options.sync && !options.journal) {
        // The plain store: its directory holds only node files, a reader of a replaced file
        // keeps that file, and a directory that moved away is no longer saved into.
        return savePlain(path, node.Marshal(), nodeID, storesFirstRevision(node));
    }
    return replaceFile(*directory, path, node.Marshal(), nodeID, options.sync);
}

platform::Error storeNodeFile(const storageDirectory& directory, std::int64_t nodeID,
                              const std::optional<std::string>& document, bool sync) {
    const std::string path = nodeFilePath(directory.Path(), nodeID);
    if (document) {
        return replaceFile(directory, path, *document, nodeID, sync);
    }
    if (::unlink(path.c_str()) != 0) {
        return removalError(path, errno);
    }
    if (sync) {
        RequireSynced(directory.SyncEntries());
    }
    return std::nullopt;
}

nodeFileBatch::nodeFileBatch(std::shared_ptr<const storageDirectory> directory)
    : directory_(std::move(directory)) {}

nodeFileBatch::~nodeFileBatch() = default;

platform::Error nodeFileBatch::Store(std::int64_t nodeID,
                                     const std::optional<std::string>& document) {
    const std::string path = nodeFilePath(directory_->Path(), nodeID);
    if (!document) {
        return ::unlink(path.c_str()) == 0 ? platform::Error() : removalError(path, errno);
    }
    std::optional<swappedSpare> swapped;
    if (auto failed = placeDocument(*directory_, path, *document, nodeID, true, swapped)) {
        return failed;
    }
    if (swapped) {
        std::lock_guard lock(mutex_);
        uncovered_.push_back(std::move(*swapped));
    }
    return std::nullopt;
}

platform::Error nodeFileBatch::Commit() {
    std::vector<swappedSpare> covered;
    {
        std::lock_guard lock(mutex_);
        covered.swap(uncovered_);
    }
    if (auto failed = directory_->SyncEntries()) {
        std::lock_guard lock(mutex_);
        std::move(covered.begin(), covered.end(), std::back_inserter(uncovered_));
        return failed;
    }
    if (covered.empty()) {
        return std::nullopt;
    }
    heldDirectory& held = *directory_->Held();
    for (swappedSpare& spare : covered) {
        held.spares.Retire(held.fd, std::move(spare));
    }
    return std::nullopt;
}

[[nodiscard]] platform::Error deleteFromFileSystem(const IHandelSerialization& node) {
    const auto [directory, refused] = CurrentDirectory();
    if (refused) {
        return refused;
    }
    const std::string path = nodeFilePath(directory->Path(), node.GetNodeID());
    if (::unlink(path.c_str()) != 0) {
        return systemError("remove", path, errno);
    }
    if (StorageOptions().sync) {
        RequireSynced(directory->SyncEntries());
    }
    return std::nullopt;
}

std::string loadContainerFormDisk(std::int64_t nodeID) {
    std::string content;
    if (auto error = ReadNodeFileInto(nodeID, content)) {
        FailedLoad(nodeID, *error);
    }
    return content;
}

platform::Error ReadNodeFileInto(std::int64_t nodeID, std::string& content) {
    return platform::fs::ReadWholeFileInto(defineFilePath(nodeID), content);
}

void FailedLoad(std::int64_t nodeID, const std::string& reason) {
    platform::logging::Fatalf(platform::logging::Reason{reason}, kLoadFailed,
                              defineFilePath(nodeID));
}

}  // namespace serdeHandling
