#pragma once
// The storage journal (setting `storage_journal`). Appends and clears are written as records to
// an append-only file in the storage directory and acknowledged once written (and synced, with
// `storage_sync`, the syncs shared by concurrent requests); the tree publishes them only then. A
// failed sync of the journal ends the process (syncFailure.hpp).
// A background saver brings the node files up to date: it keeps, per node, only the newest
// state, so many changes of one key between two saves cost one rewrite of its file. A node is
// saved once one of its records is in a journal file older than the one being written (so about
// once per journal file, however often it changes), after 30 s at most, and at the clean stop.
// The saver syncs its saves with or without `storage_sync`: it issues the data syncs of a batch of
// nodes at once and makes their names durable with one directory sync before their records count
// as covered. The journal is rotated into a new file past a size (with sync, the old file synced
// whole first); a file is removed once the node files cover all of its records and every older
// file is gone, so the files left are always the tail of the history.
//
// Replay: the node files are loaded first. A node's records before its last clear are passed
// over, that clear wipes whatever its file held, and every later record is in the journal; an
// append record whose revision the node file already holds is passed over by the tree.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process/error.hpp"
#include "tessaran_utils/serdeHandling/componentFactory.hpp"
#include "tessaran_utils/serdeHandling/journalRecord.hpp"

namespace serdeHandling {

// Journal files are `<storage_target>/.journal-<generation>`, a name the loader skips.
inline constexpr std::string_view kJournalPrefix = ".journal-";
bool IsJournalFile(std::string_view filename);

// Applies one replayed record to the store; returns the node's state after it, or why the record
// does not fit the store.
using recordApplier = std::function<std::pair<std::shared_ptr<const IStoredState>, platform::Error>(
    const journalRecord&)>;

// Start-up, after the node files were loaded: replays the journal files left in the storage
// directory (by a run that did not stop cleanly, whether the journal is in use now or not),
// writes every node they touched to its file, synced, and removes them. What a cut can leave (a
// torn last record of any file, pages never written) is dropped with a warning; damage before
// whole records is fatal, and so is, with `storage_sync`, a record that does not fit the store,
// naming the journal file and the record's offset (the policy is corruptionPolicy in journal.cpp).
void RecoverJournal(const recordApplier& apply);
// The same, for a store that applies the records of a batch together: `apply` gets the records
// of one batch (or one record alone) and returns the node's state after each, or why they do not
// fit, when it applied none of them.
using groupApplier =
    std::function<std::pair<std::vector<std::shared_ptr<const IStoredState>>, platform::Error>(
        const std::vector<journalRecord>&)>;
void RecoverJournal(const groupApplier& apply);

// Opens a fresh journal in the storage directory and starts the background saver. Its files
// take at most `storage_journal_limit_mb` (StorageOptions().journalLimit): past it writers wait
// for the saver, which saves at the requests' priority once half of it is taken (and at the
// clean stop), at the lowest below that. While the
// journal is in use the storage directory stays the one of the start.
void StartJournal();
// Clean stop: refuses further records, saves every pending node and removes the journal files.
// Returns once that is done (or failed, logged at warning: the journal then stays for replay).
void StopJournal();

// Back-pressure: returns once the journal files take less than `storage_journal_limit_mb`, or
// with the error of a full journal while background saves fail. A writer calls it before it
// writes a record, holding no lock that settling another record may need.
[[nodiscard]] platform::Error AwaitJournalRoom();
// The bytes the journal files take now (records and the zeros prepared ahead of them).
std::uint64_t JournalBytes();

// The journal's driver operations, for DriverFactory.
// saveToJournal and deleteToJournal wait for room themselves (AwaitJournalRoom).
[[nodiscard]] platform::Error saveToJournal(const IHandelSerialization& node);
[[nodiscard]] platform::Error deleteToJournal(const IHandelSerialization& node);
// A batch as one record (see journalRecord.hpp); waits for room itself.
[[nodiscard]] platform::Error saveBatchToJournal(
    const std::vector<const IHandelSerialization*>& nodes);

// The same save in two steps, for StagedDriverFactory: the record is written and its file's next
// sync enlisted; the background saver gets the node's state only when the change is settled, so
// a node file never holds a change before its record is synced. The record's journal file stays
// until a settled state of its node is saved. A clean stop waits for every written record to be
// settled.
// The caller waits for room before it takes its node's lock (StagedDriver::admit).
[[nodiscard]] stagedWrite writeToJournal(const IHandelSerialization& node);
void awaitJournal(const stagedWrite& written);
[[nodiscard]] bool journalSynced(const stagedWrite& written);
void settleInJournal(const stagedWrite& written, std::int64_t nodeID,
                     std::shared_ptr<const IStoredState> after);

}  // namespace serdeHandling
