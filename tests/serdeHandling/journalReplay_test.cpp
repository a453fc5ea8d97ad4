// Replay of hand-made journal files: what a cut can leave is forgiven, damage is not.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/process/process.hpp"
#include "tessaran_utils/serdeHandling/journal.hpp"
#include "tessaran_utils/serdeHandling/journalReader.hpp"
#include "tessaran_utils/serdeHandling/storageOptions.hpp"
#include "tests/serdeHandling/storeSettings.hpp"

namespace {

using serdeHandling::journalRecord;

// The key and the revision are what storedState::Document writes out later: append(1, 2) gives the
// key "key1" and the document {"rev_nbr":2}, and its node file reads "key1 2".
journalRecord append(std::int64_t nodeID, std::int64_t revNbr) {
    return {false, nodeID, revNbr, "key" + std::to_string(nodeID),
            R"({"rev_nbr":)" + std::to_string(revNbr) + "}"};
}

// Puts the records back to back in the given order, so the size of the result is also the offset
// at which whatever a test adds after them begins.
std::string recordsOf(const std::vector<journalRecord>& records) {
    std::string bytes;
    for (const journalRecord& record : records) {
        serdeHandling::AppendRecord(bytes, record);
    }
    return bytes;
}

// The first `keep` bytes of a record: a write cut short.
std::string cutShort(const journalRecord& record, std::size_t keep) {
    // substr gives no more than there is, so a keep at or beyond the record's size would yield a
    // whole record; the 5, 20 and 30 used below have to stay under it.
    return recordsOf({record}).substr(0, keep);
}

// Flips one bit of the last byte but one and keeps the length, so what follows still begins where
// it would after a whole record.
std::string damaged(const journalRecord& record) {
    std::string bytes = recordsOf({record});
    bytes[bytes.size() - 2] = static_cast<char>(bytes[bytes.size() - 2] ^ 0x40);
    return bytes;
}

// Where the unread bytes lie decides their kind. With nothing whole after them they are torn, even
// if the last record has its full length. With whole records after them they are unwritten if they
// hold a page of zeros, and damaged otherwise, as with 600 zeros. Zeros that follow the last whole
// record directly are not reported.
TEST(ReadJournalFile, TellsTornTailsAndUnwrittenPagesFromDamage) {
    using serdeHandling::unreadKind;
    const std::string two = recordsOf({append(1, 0), append(2, 0)});
    const std::string page(4096, '\0');
    const std::size_t third = recordsOf({append(3, 0)}).size();
    struct {
        const char* name;
        std::string bytes;
        std::size_t records;
        std::vector<serdeHandling::unreadBytes> unread;
        // The default suits the cases that start with the two whole records; the one that starts
        // with the damaged record sets 0.
        std::size_t recordsBefore = 2;  // of the unread bytes
    } cases[] = {
        {"whole records", two, 2, {}},
        {"the prepared zeros after them", two + page, 2, {}},
        {"a header cut short",
         two + cutShort(append(3, 0), 5),
         2,
         {{unreadKind::kTorn, two.size(), two.size() + 5}}},
        {"a payload cut short",
         two + cutShort(append(3, 0), 20),
         2,
         {{unreadKind::kTorn, two.size(), two.size() + 20}}},
        {"a record cut short before the prepared zeros",
         two + cutShort(append(3, 0), 20) + page,
         2,
         {{unreadKind::kTorn, two.size(), two.size() + 20 + page.size()}}},
        {"a damaged last record",
         two + damaged(append(3, 0)),
         2,
         {{unreadKind::kTorn, two.size(), two.size() + third}}},
        {"a damaged record before whole ones",
         damaged(append(3, 0)) + two,
         2,
         {{unreadKind::kDamaged, 0, third}},
         0},
        {"an unwritten page before whole ones",
         two + page + two,
         4,
         {{unreadKind::kUnwritten, two.size(), two.size() + page.size()}}},
        {"a record cut by an unwritten page",
         two + cutShort(append(3, 0), 20) + page + two,
         4,
         {{unreadKind::kUnwritten, two.size(), two.size() + 20 + page.size()}}},
        {"zeros shorter than a sector before whole ones",
         two + std::string(600, '\0') + two,
         4,
         {{unreadKind::kDamaged, two.size(), two.size() + 600}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For a record cut at 20 bytes by a page of zeros, one range of 20 + 4096 = 4116 bytes is
        // expected, starting at two.size(), and reading goes on behind it with the last two
        // records.
        const serdeHandling::journalFileRead read = serdeHandling::ReadJournalFile(c.bytes);
        EXPECT_EQ(read.records.size(), c.records);
        // Has to stop the test on a mismatch, since the loop below indexes read.unread by the
        // expected count.
        ASSERT_EQ(read.unread.size(), c.unread.size());
        for (std::size_t i = 0; i < c.unread.size(); ++i) {
            EXPECT_EQ(read.unread[i].bytes.kind, c.unread[i].kind);
            EXPECT_EQ(read.unread[i].bytes.offset, c.unread[i].offset);
            EXPECT_EQ(read.unread[i].bytes.resume, c.unread[i].resume);
            // Counts the records ahead of the gap, not all of them: with a page between two pairs,
            // 4 records are read and 2 lie before it.
            EXPECT_EQ(read.unread[i].before, c.recordsBefore);
        }
    }
}

// State handed back for a record that fits. It keeps its own copy of the record, and its text
// names key and revision, so a node file shows which record was stored last.
class storedState : public serdeHandling::IStoredState {
  public:
    explicit storedState(const journalRecord& record) : record_(record) {}
    std::int64_t GetNodeID() const override { return record_.nodeID; }
    std::optional<std::string> Document() const override {
        return record_.keyName + " " + std::to_string(record_.revNbr);
    }

  private:
    journalRecord record_;
};

// Replays the journal files of the test's directory; records with a negative revision number do
// not fit the store.
class JournalFileReplay : public storeTest::StoreDirTest {
  protected:
    // The base comes first because it makes the directory and points the settings at it. The first
    // option is the sync: the tests without sync set it to false again in their own bodies.
    void SetUp() override {
        StoreDirTest::SetUp();
        serdeHandling::UseStorageOptions({true, true});
    }
    void TearDown() override {
        // Puts the default options back, so that a test's choice does not reach the tests that run
        // after it in this process.
        serdeHandling::UseStorageOptions({});
        StoreDirTest::TearDown();
    }

    std::string journalPath(int generation) const {
        return (dir_ / (".journal-" + std::to_string(generation))).string();
    }

    // The callback answers with either a state or an error: a negative revision leaves the state
    // null and fills in the error that the log line quotes.
    void replay() {
        serdeHandling::RecoverJournal([this](const journalRecord& record) {
            // Noted before the check, so refused records show up too. Node 1 at revision 2 gives
            // 102, and node 1 at revision -1 gives 99; the numbers stay distinct only while
            // revisions are small.
            applied_.push_back(record.nodeID * 100 + record.revNbr);
            std::pair<std::shared_ptr<const serdeHandling::IStoredState>, platform::Error> result;
            if (record.revNbr < 0) {
                result.second = "revision " + std::to_string(record.revNbr) + " does not fit";
            } else {
                result.first = std::make_shared<storedState>(record);
            }
            return result;
        });
    }

    // Replays in a child process that then ends through the logger's flush, so that what it
    // logged can be matched.
    void replayAndExit() {
        replay();
        // Status 0 tells a replay that went through from one that stopped the start with status 1.
        platform::process::Exit(0);
    }

    // Node and revision of the records offered to the callback, in replay order.
    std::vector<std::int64_t> applied_;
};

TEST_F(JournalFileReplay, ATornRecordAtTheEndOfAnOlderFileIsDroppedAndTheNewerReplayed) {
    const std::string older = recordsOf({append(1, 0), append(1, 1)});
    writeFile(journalPath(1), older + cutShort(append(2, 0), 30));
    writeFile(journalPath(2), recordsOf({append(1, 2), append(3, 0)}));
    replay();
    // 100 and 101 come from the older file, 102 and 300 from the newer one; a 200 would mean that
    // the torn record of node 2 was applied.
    EXPECT_EQ(applied_, (std::vector<std::int64_t>{100, 101, 102, 300}));
    EXPECT_EQ(readFile(pathOf(1)), "key1 2");
    EXPECT_EQ(readFile(pathOf(3)), "key3 0");
    // There is no 2.json, and both journal files are gone after the replay.
    EXPECT_EQ(entries(), (std::vector<std::string>{"1.json", "3.json"}));
}

TEST_F(JournalFileReplay, TheTornRecordIsLoggedWithItsFileAndOffset) {
    const std::string older = recordsOf({append(1, 0)});
    writeFile(journalPath(1), older + cutShort(append(2, 0), 30));
    writeFile(journalPath(2), recordsOf({append(1, 1)}));
    // The offset is where the torn record starts, which is the size of the whole records before
    // it. The text is a regular expression, hence the escaped parentheses and bar.
    EXPECT_EXIT(replayAndExit(), ::testing::ExitedWithCode(0),
                "Dropped the torn last record of the storage journal -> \\(" + journalPath(1) +
                    "\\) \\| \\(Offset: " + std::to_string(older.size()) + "\\)");
}

TEST_F(JournalFileReplay, ADamagedRecordInTheMiddleOfAFileStopsTheStart) {
    const std::string before = recordsOf({append(1, 0)});
    writeFile(journalPath(1), recordsOf({append(4, 0)}));
    // A whole record follows the damaged one, so no cut at the end explains it. The first file is
    // intact, which shows that the offset counts within the second file alone.
    writeFile(journalPath(2), before + damaged(append(1, 1)) + recordsOf({append(1, 2)}));
    EXPECT_EXIT(replay(), ::testing::ExitedWithCode(1),
                "The storage journal is damaged -> \\(" + journalPath(2) +
                    "\\) \\| \\(Offset: " + std::to_string(before.size()) + "\\)");
}

TEST_F(JournalFileReplay, ARecordThatDoesNotFitStopsTheStart) {
    writeFile(journalPath(1), recordsOf({append(1, 0), append(1, -1)}));
    // With sync a record that is whole but refused ends the start; the offset is that of the
    // second record, the size of the first.
    EXPECT_EXIT(replay(), ::testing::ExitedWithCode(1),
                "The storage journal does not fit the node files -> \\(" + journalPath(1) +
                    "\\) \\| \\(Offset: " + std::to_string(recordsOf({append(1, 0)}).size()) +
                    "\\) \\| \\(revision -1 does not fit\\)");
}

TEST_F(JournalFileReplay, WithSyncAFileIsReadUpToAPageACutLeftUnwritten) {
    const std::string first = recordsOf({append(1, 0)});
    const auto writeJournal = [&] {
        writeFile(journalPath(1),
                  first + std::string(4096, '\0') + recordsOf({append(1, 5), append(2, 0)}));
        writeFile(journalPath(2), recordsOf({append(1, 1)}));
    };
    writeJournal();
    // With sync everything from the page to the end of the file is dropped, so the bytes counted
    // are the page and the two whole records after it.
    EXPECT_EXIT(replayAndExit(), ::testing::ExitedWithCode(0),
                "Dropped records of the storage journal that a cut left unwritten -> \\(" +
                    journalPath(1) + "\\) \\| \\(Offset: " + std::to_string(first.size()) +
                    "\\) \\| \\(Bytes: " +
                    std::to_string(4096 + recordsOf({append(1, 5), append(2, 0)}).size()) + "\\)");
    // The child replayed and removed the same files on disk, while its applied_ went with it, so
    // the journals are written again for a replay in this process.
    writeJournal();
    replay();
    // Neither 105 nor 200 appears, though both records are whole; the next file is still replayed
    // and gives 101.
    EXPECT_EQ(applied_, (std::vector<std::int64_t>{100, 101}));
    EXPECT_EQ(entries(), (std::vector<std::string>{"1.json"}));
}

TEST_F(JournalFileReplay, WithoutSyncUnwrittenPagesAndRecordsThatDoNotFitAreDropped) {
    serdeHandling::UseStorageOptions({false, true});
    const std::string first = recordsOf({append(1, 0)});
    const std::string page(4096, '\0');
    writeFile(journalPath(1),
              first + page + recordsOf({append(2, 0), append(1, -1), append(1, 1)}));
    writeFile(journalPath(2), recordsOf({append(3, 0)}) + page + recordsOf({append(3, 1)}));
    replay();
    // Without sync, reading goes on behind the page: 200, 99 and 101 follow it. 99 is the refused
    // revision -1, which is dropped without stopping revision 1 after it.
    EXPECT_EQ(applied_, (std::vector<std::int64_t>{100, 200, 99, 101, 300, 301}));
    EXPECT_EQ(readFile(pathOf(1)), "key1 1");
    EXPECT_EQ(readFile(pathOf(3)), "key3 1");
    EXPECT_EQ(entries(), (std::vector<std::string>{"1.json", "2.json", "3.json"}));
}

TEST_F(JournalFileReplay, WithoutSyncDamageThatNoCutExplainsStopsTheStart) {
    serdeHandling::UseStorageOptions({false, true});
    // The damaged record has no page of zeros in it and a whole record after it, so it stops the
    // start even without sync.
    writeFile(journalPath(1), damaged(append(1, 0)) + recordsOf({append(1, 1)}));
    EXPECT_EXIT(
        replay(), ::testing::ExitedWithCode(1),
        "The storage journal is damaged -> \\(" + journalPath(1) + "\\) \\| \\(Offset: 0\\)");
}

TEST_F(JournalFileReplay, WithoutSyncWhatIsDroppedIsLogged) {
    serdeHandling::UseStorageOptions({false, true});
    const std::string first = recordsOf({append(1, 0)});
    writeFile(journalPath(1), first + std::string(4096, '\0') +
                                  recordsOf({append(1, -1), append(1, -2), append(2, 0)}));
    // Only the 4096 bytes of the page count as unwritten, as the records behind it are read.
    // Revisions -1 and -2 share one line that gives their number and the place of the first; the
    // middle of the pattern lets other log lines stand between the two.
    EXPECT_EXIT(replayAndExit(), ::testing::ExitedWithCode(0),
                "Dropped records of the storage journal that a cut left unwritten -> \\(" +
                    journalPath(1) + "\\) \\| \\(Offset: " + std::to_string(first.size()) +
                    "\\) \\| \\(Bytes: 4096\\)(.|\n)*"
                    "Dropped records of the storage journal written without sync that do not "
                    "fit the node files -> \\(Records: 2\\) \\| First: \\(" +
                    journalPath(1) + "\\) \\| \\(Offset: " + std::to_string(first.size() + 4096) +
                    "\\) \\| \\(revision -1 does not fit\\)");
}

}  // namespace
