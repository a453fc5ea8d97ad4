#include "tessaran_utils/serdeHandling/journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fs/fs.hpp"
#include "platform/logging/logging.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"
#include "tessaran_utils/serdeHandling/failureDigest.hpp"
#include "tessaran_utils/serdeHandling/fileSystemDriver.hpp"
#include "tessaran_utils/serdeHandling/journalReader.hpp"
#include "tessaran_utils/serdeHandling/storageDirectory.hpp"
#include "tessaran_utils/serdeHandling/storageOptions.hpp"
#include "tessaran_utils/serdeHandling/syncFailure.hpp"

namespace serdeHandling {
namespace {

constexpr const char* kTornTail =
    "Dropped the torn last record of the storage journal -> ({}) | (Offset: {})";
constexpr const char* kDamaged = "The storage journal is damaged -> ({}) | (Offset: {})";
constexpr const char* kUnreadable = "Can not read the storage journal -> ({})";
constexpr const char* kNotFitting =
    "The storage journal does not fit the node files -> ({}) | (Offset: {}) | ({})";
constexpr const char* kUnwrittenDropped =
    "Dropped records of the storage journal that a cut left unwritten -> ({}) | (Offset: {}) | "
    "(Bytes: {})";
constexpr const char* kUnfitDropped =
    "Dropped records of the storage journal written without sync that do not fit the node "
    "files -> (Records: {}) | First: {}";
constexpr const char* kFoldFailed =
    "Can not bring a node file up to date from the storage journal -> ({})";
constexpr const char* kReplayed = "Replayed the storage journal -> (Records: {}) | (Nodes: {})";
constexpr const char* kCannotOpen = "Can not open the storage journal -> ({})";
constexpr const char* kSaveRetried =
    "A background save of a node file failed and is retried -> (ID: {}) | ({}) | (Failures: {})";
constexpr const char* kCommitRetried =
    "A directory sync of background saves failed and they are retried -> (Nodes: {}) | ({}) | "
    "(Failures: {})";
constexpr const char* kKeptAtStop =
    "The storage journal is kept for the next start: not every node file could be saved";
constexpr const char* kClosed = "The storage journal is closed";
constexpr const char* kNoChange = "The save carries no change for the storage journal";
constexpr const char* kFull =
    "The storage journal is at its size limit and its background saves fail";
constexpr const char* kGone =
    "The storage journal's file is no longer in the storage directory: appends and clears are "
    "refused until the next start -> ({})";

// Past this size new records go to a new journal file (a quarter of a smaller size limit).
constexpr std::uint64_t kRotateBytes = 16 << 20;
constexpr std::uint64_t kFilesInLimit = 4;
// The file is filled with zeros this far ahead of its records: a sync of records written over
// zeros has no block allocation or size change to commit, only the data, which halves its cost.
// (A quarter of a smaller rotation size.)
constexpr std::uint64_t kPrepareAhead = 1 << 20;
constexpr std::uint64_t kPrepareInRotation = 4;
constexpr std::size_t kZeroChunk = 64 << 10;
constexpr auto kRetryPause = std::chrono::milliseconds(200);
// A failure reason of background saves is logged at most once in this time.
constexpr auto kReportInterval = std::chrono::seconds(10);
constexpr int kStopAttempts = 3;
constexpr mode_t kJournalMode = 0660;
// Nodes saved by one directory sync, and the threads whose data syncs the disk gets at once
// (it merges flushes issued together); a thread waiting for its sync takes no CPU.
constexpr std::size_t kBatchNodes = 1024;
constexpr std::size_t kSaveWorkers = 8;
// Pressed (past half the journal's limit, or at the clean stop) the saver has more syncs in
// flight: a thread woken by its sync then waits for a CPU among busy ones, and more threads
// keep the disk busy meanwhile.
constexpr std::size_t kUrgentWorkers = 32;
// The start's saves run on more threads: nothing else runs yet, and a start after a crash at
// the journal's limit saves every node of its files (64 threads: 8.6 s against 14.7 to 27.9 s
// with 8, for 7 MiB of records of fresh keys).
constexpr std::size_t kReplayWorkers = 64;
constexpr int kSaverNiceness = 19;
// The longest a changed node waits for its save while the journal is not rotated.
constexpr auto kLongestWait = std::chrono::seconds(30);

std::string systemError(std::string_view step, std::string_view path, int error) {
    return fmt::format("{} {}: {}", step, path, std::generic_category().message(error));
}

std::string journalName(std::uint64_t generation) {
    return fmt::format("{}{}", kJournalPrefix, generation);
}

std::string journalPath(std::string_view directory, std::uint64_t generation) {
    return fmt::format("{}/{}", directory, journalName(generation));
}

// Journal files are made and removed through the held descriptor, never by path: a directory
// made again under the name (another server's, perhaps) is not this server's to touch.
void removeGeneration(const storageDirectory& directory, std::uint64_t generation) {
    if (directory.Held()) {
        ::unlinkat(directory.Held()->fd, journalName(generation).c_str(), 0);
    } else {
        ::unlink(journalPath(directory.Path(), generation).c_str());
    }
}

// The journal files of the directory, oldest first.
std::vector<std::uint64_t> listGenerations(const std::string& directory) {
    std::vector<std::uint64_t> generations;
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) {
        return generations;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (IsJournalFile(name)) {
            const auto number = platform::text::ParseInt64(name.substr(kJournalPrefix.size()));
            generations.push_back(static_cast<std::uint64_t>(*number));
        }
    }
    ::closedir(listing);
    std::sort(generations.begin(), generations.end());
    return generations;
}

// What the replay forgives, said once. Records are acknowledged in file order, and with
// `storage_sync` a journal file is synced whole before a record of the next one is acknowledged
// (openGeneration), so what a cut leaves is ordered: a record cut short at the end of any file,
// and everything from a page a cut left unwritten on, were never acknowledged and are dropped;
// damage before whole records, and a record that does not fit the node files, stop the start.
// Without sync nothing is ordered: write-back may have left any page of a journal file unwritten
// and a node file newer or older than the records that survive, so only those pages and the
// records that do not fit are dropped, and the rest is replayed. Damage that no cut explains
// stops the start either way.
class corruptionPolicy {
  public:
    explicit corruptionPolicy(bool ordered) : ordered_(ordered) {}

    // Whether the records of the file after the bytes are read on.
    [[nodiscard]] bool Unread(const std::string& path, const unreadBytes& bytes,
                              std::size_t fileSize) const {
        switch (bytes.kind) {
            case unreadKind::kTorn:
                platform::logging::Warningf(kTornTail, path, bytes.offset);
                return false;
            case unreadKind::kUnwritten:
                platform::logging::Warningf(kUnwrittenDropped, path, bytes.offset,
                                            (ordered_ ? fileSize : bytes.resume) - bytes.offset);
                return !ordered_;
            case unreadKind::kDamaged:
                break;
        }
        platform::logging::Fatalf(kDamaged, path, bytes.offset);
    }

    // A record the store refuses: fatal, or dropped and reported with the others by Finish.
    void Unfit(const std::string& path, std::size_t offset, const std::string& why) {
        if (ordered_) {
            platform::logging::Fatalf(kNotFitting, path, offset, why);
        }
        if (unfit_++ == 0) {
            firstUnfit_ = fmt::format("({}) | (Offset: {}) | ({})", path, offset, why);
        }
    }

    void Finish() const {
        if (unfit_ > 0) {
            platform::logging::Warningf(kUnfitDropped, unfit_, firstUnfit_);
        }
    }

  private:
    const bool ordered_;
    std::size_t unfit_ = 0;
    std::string firstUnfit_;
};

constexpr const char* kBadBatch = "the batch record holds no whole records";

struct replayedRecord {
    journalRecord record;
    std::size_t file = 0;  // index into the replayed generations
    std::size_t offset = 0;
    std::size_t group = 0;  // records of one batch share it; every other record has its own
};

std::vector<replayedRecord> readJournal(const std::vector<std::string>& paths,
                                        const corruptionPolicy& policy) {
    std::vector<replayedRecord> records;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const platform::fs::FileContent file = platform::fs::ReadWholeFile(paths[i]);
        if (file.error) {
            platform::logging::Fatalf(platform::logging::Reason{*file.error}, kUnreadable,
                                      paths[i]);
        }
        journalFileRead read = ReadJournalFile(file.bytes);
        std::size_t next = 0;
        const auto takeUpTo = [&](std::size_t end) {
            for (; next < end; ++next) {
                records.push_back(
                    {std::move(read.records[next].record), i, read.records[next].offset});
            }
        };
        bool readOn = true;
        for (const journalFileRead::stretch& unread : read.unread) {
            takeUpTo(unread.before);
            readOn = policy.Unread(paths[i], unread.bytes, file.bytes.size());
            if (!readOn) {
                break;
            }
        }
        if (readOn) {
            takeUpTo(read.records.size());
        }
    }
    return records;
}

// The records with every batch in place of the records it holds, which share its group.
std::vector<replayedRecord> expandBatches(std::vector<replayedRecord> records,
                                          const std::vector<std::string>& paths,
                                          corruptionPolicy& policy) {
    std::vector<replayedRecord> expanded;
    expanded.reserve(records.size());
    std::vector<journalRecord> inner;
    for (std::size_t i = 0; i < records.size(); ++i) {
        replayedRecord& replayed = records[i];
        replayed.group = i;
        if (!replayed.record.batch) {
            expanded.push_back(std::move(replayed));
            continue;
        }
        if (!ReadBatch(replayed.record, inner)) {
            policy.Unfit(paths[replayed.file], replayed.offset, kBadBatch);
            continue;
        }
        for (journalRecord& record : inner) {
            expanded.push_back({std::move(record), replayed.file, replayed.offset, i});
        }
    }
    return expanded;
}

void removeGenerations(const storageDirectory& directory,
                       const std::vector<std::uint64_t>& generations) {
    for (const std::uint64_t generation : generations) {
        removeGeneration(directory, generation);
    }
}

[[nodiscard]] platform::Error writeAt(int fd, std::string_view bytes, std::uint64_t offset,
                                      const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t written =
            ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemError("write", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
    return std::nullopt;
}

// Runs work(0) ... work(count - 1) on up to `threads` threads, this one among them. Lowered, the
// work runs on new threads only, at the lowest priority, so that this thread keeps its own.
void forEachAtOnce(std::size_t count, std::size_t threads, bool lowered,
                   const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    const auto drain = [&] {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            work(i);
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t others = std::min(threads, count) - (lowered || count == 0 ? 0 : 1);
    for (std::size_t t = 0; t < others; ++t) {
        helpers.push_back(platform::process::Spawn([&] {
            if (lowered) {
                platform::process::LowerThisThreadsPriority(kSaverNiceness);
            }
            drain();
        }));
    }
    if (!lowered) {
        drain();
    }
    for (std::thread& helper : helpers) {
        helper.join();
    }
}

// One journal file being written; its data syncs are shared by concurrent records. A failed one
// ends the process holding `appends`, the journal's mutex, so that no record goes in after it: the
// kernel may have dropped the pages it could not write, and later records would sit behind a hole.
struct journalFile {
    journalFile(std::string filePath, int descriptor, std::uint64_t number, std::mutex& appends)
        : path(std::move(filePath)), fd(descriptor), generation(number), dataSync([this, &appends] {
              if (::fdatasync(fd) != 0) {
                  const std::string failure = systemError("fdatasync", path, errno);
                  const std::lock_guard noMoreRecords(appends);
                  StopAfterFailedSync(failure);
              }
              return platform::Error();
          }) {
        [[maybe_unused]] const int ignored = ::fstat(fd, &opened);
    }
    journalFile(const journalFile&) = delete;
    journalFile& operator=(const journalFile&) = delete;
    ~journalFile() { ::close(fd); }

    // Whether the file's name still reaches it: not after the storage directory was removed,
    // moved away or made again, when a record written here would be lost with the descriptor.
    bool NameReaches() const {
        struct stat named {};
        return ::stat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
               named.st_ino == opened.st_ino;
    }

    const std::string path;
    const int fd;
    const std::uint64_t generation;
    std::uint64_t size = 0;      // the records' end, under the journal's mutex
    std::uint64_t prepared = 0;  // zeros written up to here, under the journal's mutex
    groupCommit dataSync;
    struct stat opened {};
};

// Overwrites a cut-off record with zeros where it lay in the prepared room, or cuts the file
// there, so that nothing but zeros follows the records.
void clearFrom(journalFile& file, std::uint64_t offset, std::size_t length) {
    if (offset + length <= file.prepared) {
        const std::string zeros(length, '\0');
        if (!writeAt(file.fd, zeros, offset, file.path)) {
            return;
        }
    }
    [[maybe_unused]] const int ignored = ::ftruncate(file.fd, static_cast<off_t>(offset));
    file.prepared = std::min(file.prepared, offset);
}

// Fills the file with zeros ahead of its records, after a record was written; where that fails
// (a full disk) the zeros are given back, so that they never take the room of a record or of a
// node file.
void prepareRoom(journalFile& file, std::uint64_t ahead) {
    if (file.size + ahead / 2 <= file.prepared) {
        return;
    }
    static const std::string zeros(kZeroChunk, '\0');
    const std::uint64_t target = file.size + ahead;
    std::uint64_t at = std::max(file.prepared, file.size);
    while (at < target) {
        const auto chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(kZeroChunk, target - at));
        if (writeAt(file.fd, std::string_view(zeros).substr(0, chunk), at, file.path)) {
            [[maybe_unused]] const int ignored =
                ::ftruncate(file.fd, static_cast<off_t>(file.size));
            file.prepared = file.size;
            return;
        }
        at += chunk;
    }
    file.prepared = target;
}

class journal {
  public:
    [[nodiscard]] platform::Error Start(directoryRef directory, bool sync, std::uint64_t limit) {
        std::lock_guard lock(mutex_);
        directory_ = std::move(directory);
        sync_ = sync;
        limit_ = limit;
        rotateBytes_ = std::min(kRotateBytes, limit / kFilesInLimit);
        prepareAhead_ = std::min(kPrepareAhead, rotateBytes_ / kPrepareInRotation);
        // The saver syncs its saves whatever `storage_sync` says: a node file's new document is
        // durable before its name moves to it, and a replaced file is emptied and a journal file
        // removed only once a directory sync made that durable, so no order in which write-back
        // reaches the disk can leave a node file empty or half-written, or one behind the journal
        // files that are left. The saver runs in the background: its syncs cost requests nothing.
        saves_ = std::make_unique<nodeFileBatch>(directory_);
        if (auto failed = openGeneration(1)) {
            return failed;
        }
        started_ = true;
        platform::process::Spawn([this] { saveInBackground(); }).detach();
        return std::nullopt;
    }

    // Writes the record; its file keeps a reference for it until it is settled.
    [[nodiscard]] stagedWrite Write(const nodeChange& change, std::int64_t nodeID) {
        std::string bytes;
        AppendRecord(bytes, recordOf(change, nodeID));
        return writeBytes(bytes, 1);
    }

    // A batch: one record holding the changes of its nodes, settled once per node, all or none
    // in the replay. Waits for room as Record does.
    [[nodiscard]] platform::Error RecordBatch(
        const std::vector<std::pair<nodeChange, std::int64_t>>& changes) {
        journalRecord batch;
        batch.batch = true;
        batch.revNbr = static_cast<std::int64_t>(changes.size());
        for (const auto& [change, nodeID] : changes) {
            AppendBatchEntry(batch.revision, recordOf(change, nodeID));
        }
        std::string bytes;
        AppendRecord(bytes, batch);
        if (auto full = AwaitRoom()) {
            return full;
        }
        const stagedWrite written = writeBytes(bytes, changes.size());
        if (written.error) {
            return written.error;
        }
        Await(written);
        for (const auto& [change, nodeID] : changes) {
            Settle(written, nodeID, change.after);
        }
        return std::nullopt;
    }

    // Writes the bytes of a record that `settles` nodes will settle.
    [[nodiscard]] stagedWrite writeBytes(const std::string& bytes, std::size_t settles) {
        auto written = std::make_shared<writtenRecord>();
        std::lock_guard lock(mutex_);
        if (!started_ || closed_) {
            return {nullptr, kClosed};
        }
        if (current_->size >= rotateBytes_) {
            if (auto failed = openGeneration(current_->generation + 1)) {
                return {nullptr, std::move(failed)};
            }
        }
        journalFile& file = *current_;
        if (auto gone = nameLost(file)) {
            return {nullptr, std::move(gone)};
        }
        if (auto failed = writeAt(file.fd, bytes, file.size, file.path)) {
            // The next record is written over what was written of this one; zeros after the
            // records' end are the prepared room, which the replay passes over.
            clearFrom(file, file.size, bytes.size());
            return {nullptr, std::move(failed)};
        }
        file.size += bytes.size();
        prepareRoom(file, prepareAhead_);
        references_[file.generation] += static_cast<std::int64_t>(settles);
        unsettled_ += static_cast<std::int64_t>(settles);
        written->file = current_;
        if (sync_) {
            written->round = file.dataSync.Enlist();
        }
        return {std::move(written), std::nullopt};
    }

    // A failed sync ends the process (journalFile), so a record awaited is synced.
    static void Await(const stagedWrite& written) {
        const auto& record = *static_cast<const writtenRecord*>(written.ticket.get());
        if (record.round) {
            static_cast<void>(record.file->dataSync.Await(record.round));
        }
    }

    [[nodiscard]] static bool Synced(const stagedWrite& written) {
        const auto& record = *static_cast<const writtenRecord*>(written.ticket.get());
        return !record.round || groupCommit::Finished(record.round);
    }

    // Hands the node's decided state to the saver; the record's own reference goes over to it.
    void Settle(const stagedWrite& written, std::int64_t nodeID,
                std::shared_ptr<const IStoredState> state) {
        const std::uint64_t generation =
            static_cast<const writtenRecord*>(written.ticket.get())->file->generation;
        {
            std::lock_guard lock(mutex_);
            pendingNode& pending = entryFor(nodeID, generation);
            pending.state = std::move(state);
            addGeneration(pending, generation);
            --references_[generation];
            --unsettled_;
        }
        work_.notify_one();
    }

    // A one-step save waits for room under its node's write lock, before it writes anything:
    // no record of that node is then unsettled (conditional appends and clears drain the node's
    // staged appends first), and the saver needs no node's lock.
    [[nodiscard]] platform::Error Record(const nodeChange& change, std::int64_t nodeID) {
        if (auto full = AwaitRoom()) {
            return full;
        }
        const stagedWrite written = Write(change, nodeID);
        if (written.error) {
            return written.error;
        }
        Await(written);
        Settle(written, nodeID, change.after);
        return std::nullopt;
    }

    void Stop() {
        std::unique_lock lock(mutex_);
        if (!started_) {
            return;
        }
        closed_ = true;
        due_.merge(waiting_);
        work_.notify_all();
        room_.notify_all();
        stopped_.wait(lock, [this] { return saverEnded_; });
    }

    // Back-pressure. A writer calls this before it writes a record and holding nothing the saver
    // or a settling append needs (no node's lock with a record of that node unsettled): it
    // waits while the journal files take their size limit, less the room prepared ahead, until
    // the saver's saves let old files go. The saver only ever waits for records to be settled,
    // which needs no room, so the two cannot wait for each other. The clean stop releases the
    // waiters (their records are then refused as after it), and so do failing background saves
    // (their writes fail: the journal is full).
    // Writers already past the check still add their records: the limit is exceeded by at most
    // one record per handler thread. Once the files older than the one being written are gone,
    // there is room again (a file is left at a quarter of the limit, with at most a quarter of
    // that prepared ahead), so the wait ends as long as the saver's saves succeed.
    [[nodiscard]] platform::Error AwaitRoom() {
        std::unique_lock lock(mutex_);
        while (started_ && !closed_ && !hasRoom()) {
            if (saverFailing_) {
                return kFull;
            }
            // A file past its size (one large record may fill the limit) would only be left by
            // the next record, which waits here: it is left now, so that its nodes fall due.
            if (current_->size >= rotateBytes_) {
                if (auto failed = openGeneration(current_->generation + 1)) {
                    return failed;
                }
                continue;
            }
            room_.wait(lock);
        }
        return std::nullopt;
    }

    // For tests: the bytes the journal files take now.
    std::uint64_t Bytes() {
        std::lock_guard lock(mutex_);
        return bytes();
    }

  private:
    static journalRecord recordOf(const nodeChange& change, std::int64_t nodeID) {
        journalRecord record{change.clear, nodeID, change.revNbr, std::string(change.keyName),
                             change.revision};
        record.compact = change.compact;
        return record;
    }

    struct writtenRecord {
        std::shared_ptr<journalFile> file;
        groupCommit::ticket round;  // null without sync
    };
    struct pendingNode {
        std::shared_ptr<const IStoredState> state;
        std::vector<std::uint64_t> generations;  // journal files holding its uncovered records
    };

    // Under mutex_: the length of the journal files, records and prepared room.
    std::uint64_t bytes() const {
        return olderBytes_ + (current_ ? std::max(current_->size, current_->prepared) : 0);
    }
    bool hasRoom() const { return bytes() + prepareAhead_ < limit_; }
    // Under mutex_: the saver saves at the requests' priority once the journal takes half its
    // limit, and for the clean stop.
    bool pressed() const { return closed_ || bytes() >= limit_ / 2; }

    // Under mutex_: the error of a write into a file that its name no longer reaches, logged at
    // the first.
    platform::Error nameLost(const journalFile& file) {
        if (!lost_ && file.NameReaches()) {
            return std::nullopt;
        }
        if (!lost_) {
            lost_ = true;
            platform::logging::Errorf(kGone, file.path);
        }
        return fmt::format(kGone, file.path);
    }

    // Under mutex_. A new journal file's name is made durable before a record goes into it, and
    // with sync the file it follows is synced whole first: a record of the new file is then never
    // acknowledged before one of the old file is durable, so a cut can only tear the record last
    // written into a file, never one that an acknowledged record follows. A failed sync of either
    // ends the process.
    [[nodiscard]] platform::Error openGeneration(std::uint64_t generation) {
        if (sync_ && current_ && ::fdatasync(current_->fd) != 0) {
            StopAfterFailedSync(systemError("fdatasync", current_->path, errno));
        }
        const std::string path = journalPath(directory_->Path(), generation);
        const std::string name = journalName(generation);
        const int fd = ::openat(directory_->Held()->fd, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kJournalMode);
        if (fd < 0) {
            return systemError("open", path, errno);
        }
        auto file = std::make_shared<journalFile>(path, fd, generation, mutex_);
        if (sync_) {
            RequireSynced(directory_->SyncEntries());
        }
        references_.emplace(generation, 0);
        if (current_) {
            const std::uint64_t length = std::max(current_->size, current_->prepared);
            lengths_.emplace(current_->generation, length);
            olderBytes_ += length;
        }
        current_ = std::move(file);
        if (!waiting_.empty()) {
            due_.merge(waiting_);
            work_.notify_one();
        }
        return std::nullopt;
    }

    void addGeneration(pendingNode& pending, std::uint64_t generation) {
        if (std::find(pending.generations.begin(), pending.generations.end(), generation) ==
            pending.generations.end()) {
            pending.generations.push_back(generation);
            ++references_[generation];
        }
    }

    // Under mutex_: the entry of a changed node. It waits while all its records are in the file
    // being written and becomes due once one of them is in an older file (which only its save
    // lets go), so that a node is saved about once per journal file however often it changes.
    pendingNode& entryFor(std::int64_t nodeID, std::uint64_t generation) {
        if (const auto due = due_.find(nodeID); due != due_.end()) {
            return due->second;
        }
        const auto waiting = waiting_.find(nodeID);
        if (generation == current_->generation && !closed_) {
            if (waiting_.empty()) {
                waitingSince_ = std::chrono::steady_clock::now();
            }
            return waiting_[nodeID];
        }
        if (waiting != waiting_.end()) {
            return due_.insert(waiting_.extract(waiting)).position->second;
        }
        return due_[nodeID];
    }

    // Under mutex_, for the saver: returns once nodes are due, or once the journal is closed and
    // every record written is settled and saved. Waiting nodes fall due when the journal is
    // rotated, when the oldest of them waited kLongestWait, and at the clean stop.
    void waitForDue(std::unique_lock<std::mutex>& lock) {
        while (due_.empty() && !(closed_ && unsettled_ == 0)) {
            if (waiting_.empty()) {
                work_.wait(lock);
            } else if (work_.wait_until(lock, waitingSince_ + kLongestWait) ==
                       std::cv_status::timeout) {
                due_.merge(waiting_);
            }
        }
    }

    // Under mutex_: a save that failed goes back, unless a newer state of the node came in
    // meanwhile, which then also answers for the older records.
    void putBack(std::int64_t nodeID, pendingNode& failed) {
        if (const auto waiting = waiting_.find(nodeID); waiting != waiting_.end()) {
            due_.insert(waiting_.extract(waiting));
        }
        const auto [newer, inserted] = due_.try_emplace(nodeID, std::move(failed));
        if (inserted) {
            return;
        }
        for (const std::uint64_t generation : failed.generations) {
            addGeneration(newer->second, generation);
            --references_[generation];
        }
    }

    // Under mutex_: the oldest journal files whose records the node files all cover go, never
    // one with an older file still there, never the one being written.
    void trimCovered() {
        const std::uint64_t before = olderBytes_;
        while (references_.size() > 1 && references_.begin()->second == 0) {
            const std::uint64_t generation = references_.begin()->first;
            removeGeneration(*directory_, generation);
            references_.erase(references_.begin());
            olderBytes_ -= lengths_[generation];
            lengths_.erase(generation);
        }
        if (olderBytes_ != before) {
            room_.notify_all();
        }
    }

    // Saves a batch of pending nodes, their data syncs issued side by side, and makes their names
    // durable with one directory sync; only then do their records stop holding journal files.
    // False when a save failed: that node goes back to the pending ones, with its references.
    bool saveBatch() {
        bool urgent = false;
        std::vector<std::pair<std::int64_t, pendingNode>> batch = takeBatch(urgent);
        std::vector<platform::Error> failures(batch.size());
        forEachAtOnce(
            batch.size(), urgent ? kUrgentWorkers : kSaveWorkers, !urgent, [&](std::size_t i) {
                failures[i] = saves_->Store(batch[i].first, batch[i].second.state->Document());
            });
        const platform::Error uncommitted = saves_->Commit();
        const auto now = failureDigest::clock::now();
        if (uncommitted) {
            if (const std::size_t count = failures_.Count(FailureReason(*uncommitted), now)) {
                platform::logging::Warningf(kCommitRetried, batch.size(), *uncommitted, count);
            }
        }
        bool allSaved = !uncommitted;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!failures[i]) {
                continue;
            }
            allSaved = false;
            if (const std::size_t count = failures_.Count(FailureReason(*failures[i]), now)) {
                platform::logging::Warningf(kSaveRetried, batch[i].first, *failures[i], count);
            }
        }
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            auto& [nodeID, pending] = batch[i];
            if (failures[i] || uncommitted) {
                putBack(nodeID, pending);
                continue;
            }
            for (const std::uint64_t generation : pending.generations) {
                --references_[generation];
            }
        }
        trimCovered();
        if (saverFailing_ != !allSaved) {
            saverFailing_ = !allSaved;
            room_.notify_all();
        }
        return allSaved;
    }

    // A batch of due nodes; `urgent` tells whether the journal presses for it.
    std::vector<std::pair<std::int64_t, pendingNode>> takeBatch(bool& urgent) {
        std::vector<std::pair<std::int64_t, pendingNode>> batch;
        std::lock_guard lock(mutex_);
        while (!due_.empty() && batch.size() < kBatchNodes) {
            auto taken = due_.extract(due_.begin());
            batch.emplace_back(taken.key(), std::move(taken.mapped()));
        }
        urgent = pressed();
        return batch;
    }

    void saveInBackground() {
        int failedAtStop = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                // A clean stop waits for the records still being written or synced.
                waitForDue(lock);
                if (due_.empty()) {
                    break;
                }
            }
            if (saveBatch()) {
                continue;
            }
            if (isClosed() && ++failedAtStop == kStopAttempts) {
                break;
            }
            std::this_thread::sleep_for(kRetryPause);
        }
        finishStop();
    }

    bool isClosed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // The journal goes once every node file holds what it recorded.
    void finishStop() {
        std::lock_guard lock(mutex_);
        if (due_.empty() && waiting_.empty()) {
            std::vector<std::uint64_t> generations;
            for (const auto& [generation, references] : references_) {
                generations.push_back(generation);
            }
            removeGenerations(*directory_, generations);
            references_.clear();
            if (sync_) {
                [[maybe_unused]] const platform::Error ignored = directory_->SyncEntries();
            }
        } else {
            platform::logging::Warning(kKeptAtStop);
        }
        saverEnded_ = true;
        stopped_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable stopped_;
    directoryRef directory_;
    bool sync_ = false;
    bool started_ = false;
    bool closed_ = false;
    bool saverEnded_ = false;
    std::unique_ptr<nodeFileBatch> saves_;     // the saver's
    failureDigest failures_{kReportInterval};  // the saver's
    std::condition_variable room_;             // writers waiting for the journal to shrink
    std::uint64_t limit_ = 0;
    std::uint64_t rotateBytes_ = kRotateBytes;
    std::uint64_t prepareAhead_ = kPrepareAhead;
    // The length of the files older than current_, each and together.
    std::map<std::uint64_t, std::uint64_t> lengths_;
    std::uint64_t olderBytes_ = 0;
    bool saverFailing_ = false;  // the last batch of background saves failed
    bool lost_ = false;          // the journal's file is out of the storage directory's reach
    std::shared_ptr<journalFile> current_;
    // journal file: pending nodes and unsettled records in it
    std::map<std::uint64_t, std::int64_t> references_;
    std::int64_t unsettled_ = 0;  // records written, not settled yet
    // Nodes to save whose records are all in the file being written, since when the oldest of
    // them waits, and the nodes due for saving.
    std::unordered_map<std::int64_t, pendingNode> waiting_;
    std::chrono::steady_clock::time_point waitingSince_;
    std::unordered_map<std::int64_t, pendingNode> due_;
};

journal theJournal;

}  // namespace

bool IsJournalFile(std::string_view filename) {
    if (!filename.starts_with(kJournalPrefix) || filename.size() == kJournalPrefix.size()) {
        return false;
    }
    const std::string_view number = filename.substr(kJournalPrefix.size());
    return number.find_first_not_of("0123456789") == std::string_view::npos &&
           platform::text::ParseInt64(number).has_value();
}

void RecoverJournal(const recordApplier& apply) {
    RecoverJournal([&apply](const std::vector<journalRecord>& group) {
        std::vector<std::shared_ptr<const IStoredState>> states;
        for (const journalRecord& record : group) {
            auto [state, unfit] = apply(record);
            if (unfit) {
                return std::make_pair(std::move(states), std::move(unfit));
            }
            states.push_back(std::move(state));
        }
        return std::make_pair(std::move(states), platform::Error());
    });
}

void RecoverJournal(const groupApplier& apply) {
    const auto [directory, refused] = CurrentDirectory();
    if (refused) {
        return;
    }
    const std::vector<std::uint64_t> generations = listGenerations(directory->Path());
    if (generations.empty()) {
        return;
    }
    std::vector<std::string> paths;
    paths.reserve(generations.size());
    for (const std::uint64_t generation : generations) {
        paths.push_back(journalPath(directory->Path(), generation));
    }
    corruptionPolicy policy(StorageOptions().sync);
    const std::vector<replayedRecord> records =
        expandBatches(readJournal(paths, policy), paths, policy);
    std::unordered_map<std::int64_t, std::size_t> lastClear;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].record.clear) {
            lastClear[records[i].record.nodeID] = i;
        }
    }
    std::map<std::int64_t, std::shared_ptr<const IStoredState>> touched;
    std::vector<journalRecord> group;
    for (std::size_t i = 0; i < records.size();) {
        const replayedRecord& first = records[i];
        group.clear();
        for (; i < records.size() && records[i].group == first.group; ++i) {
            const auto clear = lastClear.find(records[i].record.nodeID);
            if (clear == lastClear.end() || i >= clear->second) {
                group.push_back(records[i].record);
            }
        }
        if (group.empty()) {
            continue;
        }
        auto [states, unfit] = apply(group);
        if (unfit) {
            policy.Unfit(paths[first.file], first.offset, *unfit);
            continue;
        }
        for (std::size_t j = 0; j < group.size(); ++j) {
            touched[group[j].nodeID] = std::move(states[j]);
        }
    }
    policy.Finish();
    const std::vector<std::pair<std::int64_t, std::shared_ptr<const IStoredState>>> nodes(
        touched.begin(), touched.end());
    nodeFileBatch saves(directory);
    std::vector<platform::Error> failures(nodes.size());
    forEachAtOnce(nodes.size(), kReplayWorkers, false, [&](std::size_t i) {
        failures[i] = saves.Store(nodes[i].first, nodes[i].second->Document());
    });
    for (const platform::Error& failed : failures) {
        if (failed) {
            platform::logging::Fatalf(kFoldFailed, *failed);
        }
    }
    if (auto failed = saves.Commit()) {
        platform::logging::Fatalf(kFoldFailed, *failed);
    }
    removeGenerations(*directory, generations);
    if (auto failed = directory->SyncEntries()) {
        platform::logging::Fatalf(kFoldFailed, *failed);
    }
    platform::logging::Infof(kReplayed, records.size(), touched.size());
}

void StartJournal() {
    const auto [directory, refused] = CurrentDirectory();
    if (refused) {
        platform::logging::Fatalf(kCannotOpen, *refused);
    }
    PinStorage();
    const storageOptions& options = StorageOptions();
    if (auto failed = theJournal.Start(directory, options.sync, options.journalLimit)) {
        platform::logging::Fatalf(kCannotOpen, *failed);
    }
}

void StopJournal() {
    theJournal.Stop();
}

platform::Error saveToJournal(const IHandelSerialization& node) {
    const std::optional<nodeChange> change = node.Change();
    if (!change) {
        return saveToFileSystem(node);
    }
    return theJournal.Record(*change, node.GetNodeID());
}

stagedWrite writeToJournal(const IHandelSerialization& node) {
    const std::optional<nodeChange> change = node.Change();
    if (!change) {
        return {nullptr, kNoChange};
    }
    return theJournal.Write(*change, node.GetNodeID());
}

platform::Error AwaitJournalRoom() {
    return theJournal.AwaitRoom();
}

std::uint64_t JournalBytes() {
    return theJournal.Bytes();
}

void awaitJournal(const stagedWrite& written) {
    journal::Await(written);
}

bool journalSynced(const stagedWrite& written) {
    return journal::Synced(written);
}

void settleInJournal(const stagedWrite& written, std::int64_t nodeID,
                     std::shared_ptr<const IStoredState> after) {
    theJournal.Settle(written, nodeID, std::move(after));
}

platform::Error saveBatchToJournal(const std::vector<const IHandelSerialization*>& nodes) {
    std::vector<std::pair<nodeChange, std::int64_t>> changes;
    changes.reserve(nodes.size());
    for (const IHandelSerialization* node : nodes) {
        std::optional<nodeChange> change = node->Change();
        if (!change) {
            return kNoChange;
        }
        changes.emplace_back(std::move(*change), node->GetNodeID());
    }
    return theJournal.RecordBatch(changes);
}

platform::Error deleteToJournal(const IHandelSerialization& node) {
    const std::optional<nodeChange> change = node.Change();
    if (!change) {
        return deleteFromFileSystem(node);
    }
    return theJournal.Record(*change, node.GetNodeID());
}

}  // namespace serdeHandling
