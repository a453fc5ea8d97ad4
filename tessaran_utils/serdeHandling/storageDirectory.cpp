#include "tessaran_utils/serdeHandling/storageDirectory.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/logging/logging.hpp"
#include "platform/process/process.hpp"
#include "utils/configMap/configMap.hpp"

namespace serdeHandling {
namespace {

constexpr const char* kDirectoryBusy = "The storage directory is locked by another server -> ({})";
constexpr const char* kReplaced = "The storage directory is no longer the one of the start -> ({})";
constexpr const char* kPinned =
    "The storage directory stays the one of the start while the journal is in use -> ({})";
constexpr std::string_view kTargetSetting = "storage_target";
// How soon a reloaded `storage_target` takes the lock along without waiting for a store operation.
constexpr auto kWatchInterval = std::chrono::milliseconds(200);

struct lockAttempt {
    directoryRef directory;
    platform::Error error;
    bool busy = false;
};

// Opens and locks path without waiting; any other open description of the same directory, in
// this process or another, that holds the lock keeps it from being taken.
lockAttempt openLocked(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return {nullptr, fmt::format("open {}: {}", path, std::generic_category().message(errno))};
    }
    auto held = std::make_shared<heldDirectory>(fd, path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        return {nullptr, fmt::format(kDirectoryBusy, path), busy};
    }
    return {std::make_shared<const storageDirectory>(path, std::move(held)), std::nullopt};
}

// Compares device and inode instead of text, so a symlink or another spelling, such as `data` and
// `./data`, counts as the same directory. A path that stat cannot resolve counts as different.
bool sameDirectory(const heldDirectory& held, const std::string& path) {
    struct stat open {};
    struct stat named {};
    return ::fstat(held.fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// The locked directory with the `storage_target` text it was taken for. Store operations read
// it under a short lock; a change of the setting is handled under moving_, one at a time.
class lockHolder {
  public:
    bool Engaged() const { return engaged_.load(std::memory_order_acquire); }

    lockAttempt Engage() {
        std::lock_guard lock(moving_);
        // Set before the move and under moving_: an operation that sees the flag while no
        // directory is held waits in Current for this lock.
        engaged_.store(true, std::memory_order_release);
        return moveTo(configMap::GetStringOf(kTargetSetting));
    }

    void Pin() {
        std::lock_guard lock(moving_);
        // A null pinned_ means not pinned, so this takes effect only if a directory is held at the
        // time of the call.
        pinned_ = load();
    }

    std::pair<directoryRef, platform::Error> Current() {
        const std::string target = configMap::GetStringOf(kTargetSetting);
        if (directoryRef held = load(); held && held->Path() == target) {
            if (held->Held()->NamedBy(target)) {
                return {std::move(held), std::nullopt};
            }
            return replaced(target);
        }
        std::lock_guard lock(moving_);
        if (pinned_) {
            if (target != lastIgnored_) {
                platform::logging::Warningf(kPinned, target);
                lastIgnored_ = target;
            }
            return {pinned_, std::nullopt};
        }
        return lockAt(target);
    }

    void RemoveSpares() noexcept {
        if (const directoryRef held = load(); held && held->Held()) {
            held->Held()->spares.RemoveAll(held->Held()->fd);
        }
    }

  private:
    // The locked directory is no longer what its name reaches (removed, or removed and made
    // again): unless the journal pins it, the lock is taken on what the name reaches now, before
    // anything is written there, so that a second server is refused there as anywhere.
    std::pair<directoryRef, platform::Error> replaced(const std::string& target) {
        std::lock_guard lock(moving_);
        directoryRef held = load();
        if (held && held->Path() == target && held->Held()->NamedBy(target)) {
            return {std::move(held), std::nullopt};
        }
        if (pinned_) {
            return {nullptr, fmt::format(kReplaced, pinned_->Path())};
        }
        store(nullptr);
        return lockAt(target);
    }

    // Under moving_: the lock moves to target; a directory held by another server is logged
    // once for as long as it stays held.
    std::pair<directoryRef, platform::Error> lockAt(const std::string& target) {
        lockAttempt attempt = moveTo(target);
        if (attempt.busy && attempt.error != lastBusy_) {
            platform::logging::Warning(*attempt.error);
        }
        lastBusy_ = attempt.busy ? attempt.error : std::nullopt;
        return {std::move(attempt.directory), std::move(attempt.error)};
    }

    // The lock leaves the directory the setting no longer names; saves still holding it finish
    // there, and its descriptor closes with the last of them.
    lockAttempt moveTo(const std::string& target) {
        directoryRef held = load();
        // Checked again under moving_, as another thread may have finished the move while this one
        // waited.
        if (held && held->Path() == target) {
            return {std::move(held), std::nullopt};
        }
        lockAttempt attempt;
        // Another path to the same directory keeps the existing descriptor: opening it again would
        // give a second open description, whose flock conflicts with the one that running saves
        // may still hold.
        if (held && sameDirectory(*held->Held(), target)) {
            attempt.directory = std::make_shared<const storageDirectory>(target, held->Held());
        } else {
            // Both references go before the new lock is tried, so after a failed attempt no
            // directory is held and the next call tries again.
            held.reset();
            store(nullptr);
            attempt = openLocked(target);
        }
        store(attempt.directory);
        return attempt;
    }

    directoryRef load() {
        std::lock_guard lock(reading_);
        return held_;
    }
    void store(directoryRef directory) {
        std::lock_guard lock(reading_);
        held_ = std::move(directory);
    }

    std::atomic<bool> engaged_{false};
    std::mutex moving_;
    std::mutex reading_;
    directoryRef held_;
    platform::Error lastBusy_;
    directoryRef pinned_;
    std::string lastIgnored_;
};

lockHolder holder;

}  // namespace

[[nodiscard]] static platform::Error syncDirectory(int fd, std::string_view path) {
    if (::fsync(fd) != 0) {
        return fmt::format("fsync {}: {}", path, std::generic_category().message(errno));
    }
    return std::nullopt;
}

heldDirectory::heldDirectory(int descriptor, std::string openedAs)
    : fd(descriptor),
      path(std::move(openedAs)),
      entrySync([this] { return syncDirectory(fd, path); }) {
    struct stat open {};
    if (::fstat(fd, &open) == 0) {
        device_ = open.st_dev;
        inode_ = open.st_ino;
    }
}

bool heldDirectory::NamedBy(const std::string& name) const {
    struct stat named {};
    return ::stat(name.c_str(), &named) == 0 && named.st_dev == device_ && named.st_ino == inode_;
}

heldDirectory::~heldDirectory() {
    // The spares are unlinked by name relative to fd, so this has to come before the close.
    spares.RemoveAll(fd);
    ::close(fd);
}

platform::Error storageDirectory::SyncEntries() const {
    if (held_) {
        return held_->entrySync.Commit();
    }
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return fmt::format("open {}: {}", path_, std::generic_category().message(errno));
    }
    const heldDirectory closing(fd, path_);
    return syncDirectory(fd, path_);
}

void LockStorage() {
    const lockAttempt attempt = holder.Engage();
    if (attempt.busy) {
        platform::logging::Fatal(*attempt.error);
    }
    platform::process::AtExit([]() noexcept { holder.RemoveSpares(); });
    platform::process::Spawn([] {
        for (;;) {
            std::this_thread::sleep_for(kWatchInterval);
            // Called for its effect of moving the lock; the returned reference is dropped at once,
            // so this thread keeps no old directory open.
            holder.Current();
        }
    }).detach();
}

void PinStorage() {
    holder.Pin();
}

std::pair<directoryRef, platform::Error> CurrentDirectory() {
    if (!holder.Engaged()) {
        return {std::make_shared<const storageDirectory>(configMap::GetStringOf(kTargetSetting),
                                                         nullptr),
                std::nullopt};
    }
    return holder.Current();
}

}  // namespace serdeHandling
