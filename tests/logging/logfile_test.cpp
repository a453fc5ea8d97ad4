/*
 * Checks how a rotating log file grows, rotates, names its backups and clears them away. Most
 * tests write through a RotatingFile into a temporary directory and then compare file names and
 * contents, so the directory is the evidence rather than the object's own state. A clock standing
 * at kNow makes the backup names predictable. The batch test uses single writes as the reference
 * for WriteEntries, and the clean-up tests call the removal functions directly as well as through
 * a rotation, where the work happens in the background and has to be waited for.
 */
#include "platform/logging/logfile.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "tests/logging/helpers.hpp"

namespace {

using loggingTest::ModeOf;
using loggingTest::ReadFile;
using loggingTest::TempDir;
using loggingTest::WriteFile;
using platform::logging::BackupName;
using platform::logging::RotatingFile;
using namespace std::chrono;
namespace fs = std::filesystem;

// The milliseconds are not zero, so that the three-digit fraction of a backup name is checked with
// real digits.
const system_clock::time_point kNow =
    sys_days{year{2017} / November / 4} + hours{17} + minutes{30} + milliseconds{123};

// A clock the test moves; shared with clean-up tasks that may outlive the test.
class ManualClock {
  public:
    // The returned function holds its own reference to the shared counter and reads it on each
    // call, so it stays usable after this object is gone.
    platform::logging::Clock Clock() const {
        return
            [now = now_] { return system_clock::time_point(system_clock::duration(now->load())); };
    }
    void Set(system_clock::time_point time) { now_->store(time.time_since_epoch().count()); }

  private:
    // Kept as a tick count in the clock's own unit, so the way back to a time_point in Clock()
    // loses nothing.
    std::shared_ptr<std::atomic<system_clock::rep>> now_ =
        std::make_shared<std::atomic<system_clock::rep>>(kNow.time_since_epoch().count());
};

// A directory iterator gives names in no particular order. Sorting them lets the tests compare
// against a written-out list, which must itself be in sorted order.
std::vector<std::string> filesIn(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SizeLimit, MebibytesWithZeroAsHundred) {
    EXPECT_EQ(platform::logging::SizeLimit(0), 104857600);
    EXPECT_EQ(platform::logging::SizeLimit(1), 1048576);
    // 4096 MiB is 2^32 bytes, which shows that the product must not be computed in 32 bits.
    EXPECT_EQ(platform::logging::SizeLimit(4096), 4294967296);
    EXPECT_EQ(platform::logging::SizeLimit(-1), -1048576);
}

// The time goes before the last dot of the file name: app.v2.log keeps "app.v2" as its stem. A dot
// in a directory, as in dir.d/app, starts no extension. The last case shows each field padded with
// zeros, down to 007 for the milliseconds.
TEST(BackupName, StemUtcTimeWithMillisecondsAndExtension) {
    struct Case {
        std::string filename;
        system_clock::time_point time;
        std::string expected;
    };
    const Case cases[] = {
        {"/var/log/tessaran.log", kNow, "/var/log/tessaran-2017-11-04T17-30-00.123.log"},
        {"logs/app.v2.log", kNow, "logs/app.v2-2017-11-04T17-30-00.123.log"},
        {"tessaran", kNow, "tessaran-2017-11-04T17-30-00.123"},
        {"dir.d/app", kNow, "dir.d/app-2017-11-04T17-30-00.123"},
        {"a.log",
         sys_days{year{2020} / January / 2} + hours{3} + minutes{4} + seconds{5} + milliseconds{7},
         "a-2020-01-02T03-04-05.007.log"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BackupName(c.filename, c.time), c.expected);
    }
}

class LogFile : public ::testing::Test {
  protected:
    // An age of 0 and a count of 0 both mean no limit here, so rotations in these tests leave
    // their backups in place.
    RotatingFile Open(std::int64_t limit, std::int32_t maxAgeDays = 0) {
        return RotatingFile(file_, limit, maxAgeDays, 0, clock_.Clock());
    }

    // Declared before file_ and backup_ because their initialisers build paths from it.
    TempDir dir_;
    const std::string file_ = dir_ / "app.log";
    // The name the first rotation at kNow gives to the old content of file_.
    const std::string backup_ = dir_ / "app-2017-11-04T17-30-00.123.log";
    ManualClock clock_;
};

// On the first write an existing file is rotated as soon as its size plus the write reaches the
// limit: 90 + 9 = 99 is appended, 90 + 10 = 100 rotates. Later writes are treated differently, as
// they may fill the file to exactly the limit.
TEST_F(LogFile, FirstWriteAppendsUnlessTheLimitIsReached) {
    struct Case {
        std::size_t existing;
        std::size_t write;
        bool rotated;
    };
    const Case cases[] = {{90, 9, false}, {90, 10, true}, {0, 100, true}, {0, 99, false}};
    for (const auto& c : cases) {
        // Backups of the previous case would spoil the check for backup_. The directory is made
        // again under the same path, so file_ and backup_ stay valid.
        fs::remove_all(dir_.path());
        fs::create_directory(dir_.path());
        // With existing at 0 this still creates an empty file, so a write of 100 bytes moves an
        // empty file to the backup.
        WriteFile(file_, std::string(c.existing, 'o'));
        RotatingFile file = Open(100);
        ASSERT_EQ(file.Write(std::string(c.write, 'n')), std::nullopt);
        const std::string expected =
            std::string(c.rotated ? 0 : c.existing, 'o') + std::string(c.write, 'n');
        EXPECT_EQ(ReadFile(file_), expected) << c.existing << "+" << c.write;
        EXPECT_EQ(fs::exists(backup_), c.rotated) << c.existing << "+" << c.write;
    }
}

// 60 + 40 fills the file to exactly 100 without a rotation. The single byte after that would make
// 101, so the full file becomes the backup and the new one starts with "c".
TEST_F(LogFile, LaterWriteRotatesOnlyWhenTheFileWouldGrowBeyondTheLimit) {
    RotatingFile file = Open(100);
    ASSERT_EQ(file.Write(std::string(60, 'a')), std::nullopt);
    ASSERT_EQ(file.Write(std::string(40, 'b')), std::nullopt);
    EXPECT_FALSE(fs::exists(backup_));
    ASSERT_EQ(file.Write("c"), std::nullopt);
    EXPECT_EQ(ReadFile(backup_), std::string(60, 'a') + std::string(40, 'b'));
    EXPECT_EQ(ReadFile(file_), "c");
}

// The clock stands still, so both rotations ask for the name ending in .123. The second finds it
// taken and moves on to .124 instead of overwriting the first backup. The first write makes no
// backup although it equals the limit, because there is no file to rotate yet.
TEST_F(LogFile, RotationsWithinOneMillisecondKeepEveryBackup) {
    RotatingFile file = Open(10);
    for (const char c : std::string("abc")) {
        ASSERT_EQ(file.Write(std::string(10, c)), std::nullopt);
    }
    EXPECT_EQ(filesIn(dir_.path()),
              (std::vector<std::string>{"app-2017-11-04T17-30-00.123.log",
                                        "app-2017-11-04T17-30-00.124.log", "app.log"}));
    EXPECT_EQ(ReadFile(backup_), std::string(10, 'a'));
    EXPECT_EQ(ReadFile(file_), std::string(10, 'c'));
}

// A write longer than the limit could not fit even into a new file, so it is refused before a file
// is created. A negative limit refuses even one byte in this way.
TEST_F(LogFile, RefusesWritesBeyondTheLimit) {
    struct Case {
        std::int64_t limit;
        std::string bytes;
        std::string error;
    };
    const Case cases[] = {
        {10, std::string(11, 'x'), "write length 11 exceeds maximum file size 10"},
        {platform::logging::SizeLimit(-1), "x",
         "write length 1 exceeds maximum file size -1048576"},
    };
    for (const auto& c : cases) {
        RotatingFile file = Open(c.limit);
        EXPECT_EQ(file.Write(c.bytes), c.error);
        EXPECT_FALSE(fs::exists(file_));
    }
}

// Each file of the directory by name, with its content.
std::map<std::string, std::string> contentsOf(const std::string& directory) {
    std::map<std::string, std::string> contents;
    for (const auto& name : filesIn(directory)) {
        contents[name] = ReadFile(directory + "/" + name);
    }
    return contents;
}

// WriteEntries has to leave the same files and report the same failures as one Write per entry.
// For "crossing the limit" (25), the lengths 10, 10, 10, 5, 10, 10 give a backup of 20 bytes, a
// second one of 10 + 5 + 10 = 25, and a current file of 10.
TEST(LogFileEntries, ManyAtOnceEndAsOneWriteEach) {
    struct Case {
        std::string_view name;
        std::size_t existing;
        std::int64_t limit;
        std::vector<std::size_t> lengths;
    };
    const Case cases[] = {
        {"all fit", 0, 100, {10, 20, 30}},
        {"filling up exactly", 0, 30, {10, 10, 10, 1, 29, 30, 30}},
        {"crossing the limit", 0, 25, {10, 10, 10, 5, 10, 10}},
        {"longer than the limit", 0, 20, {5, 21, 5, 20, 30}},
        {"existing file reaching the limit", 90, 100, {10, 5}},
        {"existing file below the limit", 80, 100, {10, 10, 1}},
        {"negative limit", 0, platform::logging::SizeLimit(-1), {1, 2}},
    };
    // Both files read the same standing clock, so their backups get equal names and the
    // directories can be compared whole.
    ManualClock clock;
    for (const auto& c : cases) {
        std::string text;
        std::vector<std::size_t> ends;
        for (std::size_t i = 0; i < c.lengths.size(); ++i) {
            // Each entry has its own letter, so an entry that is lost, repeated or put in the
            // wrong file shows in the contents.
            text.append(c.lengths[i], static_cast<char>('a' + i));
            ends.push_back(text.size());
        }
        TempDir oneByOne;
        TempDir together;
        WriteFile(oneByOne / "app.log", std::string(c.existing, 'o'));
        WriteFile(together / "app.log", std::string(c.existing, 'o'));
        std::vector<std::string> expected;
        RotatingFile single(oneByOne / "app.log", c.limit, 0, 0, clock.Clock());
        // The step takes ends[i] before it advances i, so begin becomes the end of the entry just
        // written. Lengths 10, 20, 30 give the ends 10, 30, 60 and the entries [0, 10), [10, 30)
        // and [30, 60).
        for (std::size_t i = 0, begin = 0; i < ends.size(); begin = ends[i++]) {
            if (auto failure =
                    single.Write(std::string_view(text).substr(begin, ends[i] - begin))) {
                expected.push_back(*failure);
            }
        }
        RotatingFile batched(together / "app.log", c.limit, 0, 0, clock.Clock());
        EXPECT_EQ(batched.WriteEntries(text, ends), expected) << c.name;
        EXPECT_EQ(contentsOf(together.path()), contentsOf(oneByOne.path())) << c.name;
    }
}

// Files may grow to 50 bytes only: the third of four entries of 20 bytes breaks off after 10
// bytes and the fourth cannot be written at all. Ends with status 0 when the first two are
// written and the last two reported lost.
[[noreturn]] void writeFourEntriesBeyondTheFileSizeLimit(RotatingFile file,
                                                         const std::string& filename) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past this limit fails with EFBIG instead of ending the
    // process. Its system text is the "File too large" expected below.
    const rlimit fileSize{50, 50};
    ::setrlimit(RLIMIT_FSIZE, &fileSize);
    const std::string text =
        std::string(20, 'a') + std::string(20, 'b') + std::string(20, 'c') + std::string(20, 'd');
    const std::size_t ends[] = {20, 40, 60, 80};
    const auto failures = file.WriteEntries(text, ends);
    const std::string tooLarge = "write " + filename + ": File too large";
    const bool lost = failures == std::vector<std::string>{tooLarge, tooLarge};
    // The 10 bytes of the third entry that went out before the failure stay in the file: 20 + 20 +
    // 10 = 50.
    const bool kept = ReadFile(filename) == text.substr(0, 50);
    if (!lost || !kept) {
        std::fprintf(stderr, "%zu failures, file holds \"%s\"\n", failures.size(),
                     ReadFile(filename).c_str());
    }
    std::_Exit(lost && kept ? 0 : 1);
}

// Runs in a child process because the lowered limit would otherwise hold for all later tests, and
// an unprivileged process cannot raise a hard limit again. The log's own limit of 1000 is far
// above the 80 bytes, so no rotation takes part.
TEST_F(LogFile, AFailedWriteLosesTheEntryItBrokeOffInAndTriesTheNextOnes) {
    EXPECT_EXIT(writeFourEntriesBeyondTheFileSizeLimit(Open(1000), file_),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(LogFile, NewFileTakesModeOfTheRotatedOne) {
    struct Case {
        bool existing;
        mode_t mode;
    };
    // Without an old file the mode is 0644. The group write bit of 0664 is one that a usual umask
    // of 022 would clear, so this case shows that the mode is carried over in full.
    const Case cases[] = {{false, 0644}, {true, 0600}, {true, 0664}};
    for (const auto& c : cases) {
        fs::remove_all(dir_.path());
        fs::create_directory(dir_.path());
        if (c.existing) {
            WriteFile(file_, "old");
            ::chmod(file_.c_str(), c.mode);
        }
        // The old content already has 3 bytes, so the first write rotates and file_ is a newly
        // created file.
        RotatingFile file = Open(3);
        ASSERT_EQ(file.Write("new"), std::nullopt);
        EXPECT_EQ(ModeOf(file_), c.mode) << std::oct << c.mode;
        EXPECT_EQ(ReadFile(file_), "new");
    }
}

TEST_F(LogFile, NewFileTakesOwnerAndGroupOfTheRotatedOne) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only a privileged process can give a file away";
    }
    WriteFile(file_, "old");
    // Owner and group differ from each other, so mixing them up would be noticed.
    ASSERT_EQ(::chown(file_.c_str(), 4321, 4322), 0);
    RotatingFile file = Open(3);
    ASSERT_EQ(file.Write("new"), std::nullopt);
    struct stat info {};
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 4322u);
}

TEST(LogFileDirectory, CreatesMissingDirectoriesWithMode0744) {
    TempDir dir;
    // Fixes the umask so that the result does not depend on the environment. 0744 has no write bit
    // for group or others, so 022 takes nothing from it.
    const mode_t previous = ::umask(022);
    RotatingFile file(dir / "a/b/app.log", 100, 0, 0);
    EXPECT_EQ(file.Write("line\n"), std::nullopt);
    ::umask(previous);
    EXPECT_EQ(ReadFile(dir / "a/b/app.log"), "line\n");
    EXPECT_EQ(ModeOf(dir / "a"), 0744);
    EXPECT_EQ(ModeOf(dir / "a/b"), 0744);
}

// Each case fails at a later step. A plain file used as a directory makes stat fail with something
// other than a missing file. A link to nowhere lets stat report a missing file, but mkdir below it
// fails. The dangling log file has an existing directory, so only the open fails.
TEST(LogFileDirectory, ReportsFailuresWithTheirTexts) {
    TempDir dir;
    WriteFile(dir / "plain", "");
    fs::create_symlink(dir / "nowhere/deeper", dir / "link");
    fs::create_symlink(dir / "missing/target.log", dir / "dangling.log");
    struct Case {
        std::string filename;
        std::string error;
    };
    const Case cases[] = {
        {dir / "plain/app.log",
         "error getting log file info: stat " + (dir / "plain/app.log") + ": Not a directory"},
        {dir / "link/sub/app.log", "can't make directories for new logfile: mkdir " +
                                       (dir / "link/sub") + ": No such file or directory"},
        {dir / "dangling.log",
         "can't open new logfile: open " + (dir / "dangling.log") + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        RotatingFile file(c.filename, 100, 0, 0);
        EXPECT_EQ(file.Write("x"), c.error);
    }
}

class BackupCleanup : public ::testing::Test {
  protected:
    // Also called in the middle of a test to put back backups that an earlier case removed.
    void SetUp() override {
        for (const auto& name : kBackups) {
            WriteFile(dir_ / name, "backup");
        }
    }
    std::vector<std::string> Remaining() const { return filesIn(dir_.path()); }

    TempDir dir_;
    // kNow is 2017-11-04T17:30:00.123; with five days, backups before 10-30T17:30:00.123 go.
    const std::vector<std::string> kBackups = {
        "app-2017-10-20T00-00-00.000.log",    // old
        "app-2017-10-30T17-30-00.122.log",    // just old enough
        "app-2017-10-30T17-30-00.123.log",    // exactly five days: kept
        "app-2017-11-03T09-00-00.000.log",    // young
        "app-9999-12-31T23-59-59.999.log",    // far future
        "app-2017-10-20T00-00-00.000.txt",    // other extension
        "other-2017-10-20T00-00-00.000.log",  // other log
        "app-2017-13-20T00-00-00.000.log",    // no valid time
        "app-old.log",
    };
};

TEST_F(BackupCleanup, RemovesOnlyBackupsOlderThanTheAge) {
    // This age, counted in nanoseconds, does not fit in 64 bits. A cutoff that wrapped round could
    // land in the future and remove everything.
    EXPECT_EQ(platform::logging::RemoveOldBackups(dir_ / "app.log", hours(24) * INT32_MAX, kNow),
              std::nullopt);
    EXPECT_EQ(Remaining().size(), kBackups.size()) << "an age beyond the epoch removes nothing";
    EXPECT_EQ(platform::logging::RemoveOldBackups(dir_ / "app.log", hours(24 * 5), kNow),
              std::nullopt);
    // Only the two old backups are gone. The one from the year 9999 lies beyond what 64-bit
    // nanoseconds since 1970 can express, and still has to count as young.
    EXPECT_EQ(Remaining(), (std::vector<std::string>{
                               "app-2017-10-20T00-00-00.000.txt", "app-2017-10-30T17-30-00.123.log",
                               "app-2017-11-03T09-00-00.000.log", "app-2017-13-20T00-00-00.000.log",
                               "app-9999-12-31T23-59-59.999.log", "app-old.log",
                               "other-2017-10-20T00-00-00.000.log"}));
}

TEST_F(BackupCleanup, RunsInItsOwnTaskAfterARotation) {
    WriteFile(dir_ / "app.log", std::string(5, 'o'));
    // A count of 0 sets no limit for the file, whereas RemoveExcessBackups called with 0 removes
    // every backup.
    RotatingFile file(dir_ / "app.log", 10, 5, 0, [] { return kNow; });
    ASSERT_EQ(file.Write("a"), std::nullopt);
    EXPECT_TRUE(fs::exists(dir_ / kBackups[0])) << "removed without a rotation";
    // The file holds 5 + 1 = 6 bytes, and 10 more would pass the limit of 10, so this write
    // rotates and starts the clean-up.
    ASSERT_EQ(file.Write(std::string(10, 'b')), std::nullopt);
    // The removal runs beside the test, so it is polled for. The deadline turns a clean-up that
    // never happens into a failed comparison rather than a hang.
    const auto deadline = steady_clock::now() + seconds(10);
    while ((fs::exists(dir_ / kBackups[0]) || fs::exists(dir_ / kBackups[1])) &&
           steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_EQ(Remaining(), (std::vector<std::string>{
                               "app-2017-10-20T00-00-00.000.txt", "app-2017-10-30T17-30-00.123.log",
                               "app-2017-11-03T09-00-00.000.log", "app-2017-11-04T17-30-00.123.log",
                               "app-2017-13-20T00-00-00.000.log", "app-9999-12-31T23-59-59.999.log",
                               "app-old.log", "app.log", "other-2017-10-20T00-00-00.000.log"}));
}

// A negative count keeps everything and 0 keeps nothing. The files are all written at about the
// same moment, so the time in the name decides which are newest. Names without a valid time, and
// those of another log or extension, are neither counted nor removed.
TEST_F(BackupCleanup, KeepsOnlyTheNewestBackupsByTheirNameTime) {
    const std::vector<std::string> others = {"app-2017-10-20T00-00-00.000.txt",
                                             "app-2017-13-20T00-00-00.000.log", "app-old.log",
                                             "other-2017-10-20T00-00-00.000.log"};
    struct Case {
        std::int32_t maxFiles;
        std::vector<std::string> backupsKept;
    };
    const Case cases[] = {
        {-1,
         {"app-2017-10-20T00-00-00.000.log", "app-2017-10-30T17-30-00.122.log",
          "app-2017-10-30T17-30-00.123.log", "app-2017-11-03T09-00-00.000.log",
          "app-9999-12-31T23-59-59.999.log"}},
        {5,
         {"app-2017-10-20T00-00-00.000.log", "app-2017-10-30T17-30-00.122.log",
          "app-2017-10-30T17-30-00.123.log", "app-2017-11-03T09-00-00.000.log",
          "app-9999-12-31T23-59-59.999.log"}},
        {3,
         {"app-2017-10-30T17-30-00.123.log", "app-2017-11-03T09-00-00.000.log",
          "app-9999-12-31T23-59-59.999.log"}},
        {1, {"app-9999-12-31T23-59-59.999.log"}},
        {0, {}},
    };
    for (const auto& c : cases) {
        SetUp();
        EXPECT_EQ(platform::logging::RemoveExcessBackups(dir_ / "app.log", c.maxFiles),
                  std::nullopt);
        std::vector<std::string> expected = c.backupsKept;
        expected.insert(expected.end(), others.begin(), others.end());
        // filesIn() returns sorted names, and appending the others broke that order.
        std::ranges::sort(expected);
        EXPECT_EQ(Remaining(), expected) << "maxFiles " << c.maxFiles;
    }
}

TEST_F(BackupCleanup, CountRunsInItsOwnTaskAfterARotationWithoutAnAge) {
    WriteFile(dir_ / "app.log", std::string(5, 'o'));
    // The count of 2 includes the backup this rotation makes. Of the six dated backups, the one
    // from 9999 and the new one from 2017-11-04T17-30-00.123 stay.
    RotatingFile file(dir_ / "app.log", 10, 0, 2, [] { return kNow; });
    ASSERT_EQ(file.Write("a"), std::nullopt);
    EXPECT_TRUE(fs::exists(dir_ / kBackups[0])) << "removed without a rotation";
    ASSERT_EQ(file.Write(std::string(10, 'b')), std::nullopt);
    const auto deadline = steady_clock::now() + seconds(10);
    while (fs::exists(dir_ / kBackups[0]) && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_EQ(Remaining(), (std::vector<std::string>{
                               "app-2017-10-20T00-00-00.000.txt", "app-2017-11-04T17-30-00.123.log",
                               "app-2017-13-20T00-00-00.000.log", "app-9999-12-31T23-59-59.999.log",
                               "app-old.log", "app.log", "other-2017-10-20T00-00-00.000.log"}));
}

// Both functions report the same text, and the directory keeps its trailing slash in it.
TEST(BackupCleanupFailure, ReportsAnUnreadableDirectory) {
    TempDir dir;
    const std::string unreadable =
        "can't read log file directory: open " + (dir / "missing/") + ": No such file or directory";
    EXPECT_EQ(platform::logging::RemoveOldBackups(dir / "missing/app.log", hours(24), kNow),
              unreadable);
    EXPECT_EQ(platform::logging::RemoveExcessBackups(dir / "missing/app.log", 1), unreadable);
}

}  // namespace
