/*
 * Runs the file system store against real files, checking which function the factories hand out
 * for a driver setting, how an id becomes a path, and what saves, deletes and loads leave behind.
 * The directory and driver are shared settings that UseSettings replaces, so a test sets them
 * before it calls the function that reads them. A fakeNode supplies the input, and the checks then
 * read back contents, modes and directory entries. A temporary file is gone once a save returns,
 * so namesCreatedBy watches the directory during the call instead.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "essentials/control/control.hpp"
#include "platform/process/panic.hpp"
#include "tessaran_utils/serdeHandling/componentFactory.hpp"
#include "tessaran_utils/serdeHandling/fileSystemDriver.hpp"
#include "tessaran_utils/serdeHandling/storageOptions.hpp"
#include "tests/serdeHandling/storeSettings.hpp"

namespace {

using essentials::Control;
using serdeHandling::DriverFactory;
using serdeHandling::LoaderFactory;
using storeTest::StoreDirTest;
using storeTest::UseSettings;

class fakeNode final : public serdeHandling::IHandelSerialization {
  public:
    fakeNode(std::int64_t id, std::string document) : id_(id), document_(std::move(document)) {}
    // A node whose save stores the append of revision revNbr.
    fakeNode(std::int64_t id, std::string document, std::int64_t revNbr)
        : id_(id), document_(std::move(document)), revNbr_(revNbr) {}
    std::int64_t GetNodeID() const override { return id_; }
    std::string Marshal() const override { return document_; }
    // Revision 0 is a present value, so it yields a change; only a node built without a revision
    // returns nullopt. Fields other than revNbr keep their defaults.
    std::optional<serdeHandling::nodeChange> Change() const override {
        if (!revNbr_) {
            return std::nullopt;
        }
        serdeHandling::nodeChange change;
        change.revNbr = *revNbr_;
        return change;
    }

  private:
    std::int64_t id_;
    std::string document_;
    std::optional<std::int64_t> revNbr_;
};

// The fallback text makes a call that does not panic show up as a plain mismatch in EXPECT_EQ.
// Exceptions of other types pass through.
std::string panicText(const std::function<void()>& call) {
    try {
        call();
    } catch (const platform::process::Panic& panic) {
        return panic.what();
    }
    return "<no exception>";
}

// The mask drops the file type bits, so a regular file's 0100660 becomes 0660. After a failed stat
// the zeroed struct gives 0, and the failure is already recorded.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The umask can only be read by setting it, so it is zeroed for a moment and put back. It belongs
// to the whole process: a file created by another thread in between would be unmasked.
mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// The destructor puts the umask back even when a failed ASSERT returns early from the test, so
// later tests do not inherit it.
class umaskScope {
  public:
    explicit umaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~umaskScope() { ::umask(previous_); }

  private:
    mode_t previous_;
};

TEST(DriverFactory, SelectsByTheExactDriverName) {
    UseSettings("/tmp", "filesystem");
    // Delete has its own function, while the three other actions below all map to the save.
    EXPECT_EQ(DriverFactory(Control::ActionDelete), &serdeHandling::deleteFromFileSystem);
    for (const Control action :
         {Control::ActionSave, Control::PanicAfterReply, Control::ReturnAfterReply}) {
        EXPECT_EQ(DriverFactory(action), &serdeHandling::saveToFileSystem);
    }
    EXPECT_EQ(LoaderFactory(), &serdeHandling::loadContainerFormDisk);

    struct Case {
        std::string driver;
        std::string text;
    };
    // The driver name is compared exactly: a different case, an extra letter and an empty name all
    // end in this text, whereas mssql and postgres have their own.
    const std::string unknown =
        "Unknown store system driver - Please check the VAR -serde_driver- in your config file";
    const std::vector<Case> cases = {
        {"mssql", "The MSSql driver is not available in this version"},
        {"postgres", "The Postgres (CockroachDB) driver is not available in this version"},
        {"FileSystem", unknown},
        {"filesystems", unknown},
        {"", unknown},
    };
    for (const auto& c : cases) {
        UseSettings("/tmp", c.driver);
        EXPECT_EQ(panicText([] { DriverFactory(Control::ActionSave); }), c.text) << c.driver;
        EXPECT_EQ(panicText([] { DriverFactory(Control::ActionDelete); }), c.text) << c.driver;
        EXPECT_EQ(panicText([] { LoaderFactory(); }), c.text) << c.driver;
    }
}

TEST(DefineFilePath, UsesTheSettingAsItIs) {
    struct Case {
        std::string target;
        std::int64_t id;
        std::string path;
    };
    // The path is setting, slash, id and ".json", with nothing normalised. A trailing slash
    // therefore doubles, an empty setting gives a path in the root directory, and a negative id
    // keeps its minus sign.
    const std::vector<Case> cases = {
        {"/var/store", 14418015260210, "/var/store/14418015260210.json"},
        {"/var/store/", 14418015260210, "/var/store//14418015260210.json"},
        {"", 14418015260210, "/14418015260210.json"},
        {"rel", -12, "rel/-12.json"},
        {"/var/store", 0, "/var/store/0.json"},
    };
    for (const auto& c : cases) {
        UseSettings(c.target, "filesystem");
        EXPECT_EQ(serdeHandling::defineFilePath(c.id), c.path);
    }
}

TEST_F(StoreDirTest, SaveReplacesTheWholeFileAndLeavesNoTemporary) {
    ASSERT_FALSE(serdeHandling::saveToFileSystem(fakeNode(7, "{\"long\":\"first document\"}")));
    // An empty error means success. The second document is shorter than the first, so bytes left
    // over from the old one would show in the comparison.
    ASSERT_FALSE(serdeHandling::saveToFileSystem(fakeNode(7, "{}")));
    EXPECT_EQ(readFile(pathOf(7)), "{}");
    EXPECT_EQ(entries(), std::vector<std::string>{"7.json"});
    EXPECT_EQ(LoaderFactory()(7), "{}");
}

TEST_F(StoreDirTest, SaveIntoTheDirectoryWithATrailingSlash) {
    UseSettings(dir_.string() + "/", "filesystem");
    ASSERT_FALSE(serdeHandling::saveToFileSystem(fakeNode(14418015260210, "{\"a\":1}")));
    EXPECT_EQ(readFile(pathOf(14418015260210)), "{\"a\":1}");
}

TEST_F(StoreDirTest, NewFileGets0660UnderTheUmaskAndAnExistingOneKeepsItsMode) {
    {
        const umaskScope scope(0);
        ASSERT_FALSE(serdeHandling::saveToFileSystem(fakeNode(1, "{}")));
    }
    EXPECT_EQ(modeOf(pathOf(1)), 0660);
    {
        // 0660 with the bits of 027 cleared leaves 0640.
        const umaskScope scope(027);
        ASSERT_FALSE(serdeHandling::saveToFileSystem(fakeNode(2, "{}")));
    }
    EXPECT_EQ(modeOf(pathOf(2)), 0640);

    // A new file asked for with 0660 can never get read permission for others, so finding 0604
    // after the save proves the mode was taken from the existing file.
    ASSERT_EQ(::chmod(pathOf(1).c_str(), 0604), 0);
    ASSERT_FALSE(serdeHandling::saveToFileSystem(fakeNode(1, "{\"again\":true}")));
    EXPECT_EQ(modeOf(pathOf(1)), 0604);
    EXPECT_EQ(readFile(pathOf(1)), "{\"again\":true}");
}

TEST_F(StoreDirTest, RemoveDeletesTheFileAndFailsForAMissingOne) {
    ASSERT_FALSE(serdeHandling::saveToFileSystem(fakeNode(5, "{}")));
    EXPECT_FALSE(serdeHandling::deleteFromFileSystem(fakeNode(5, "")));
    EXPECT_TRUE(entries().empty());
    const auto error = serdeHandling::deleteFromFileSystem(fakeNode(5, ""));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "remove " + pathOf(5) + ": No such file or directory");
}

TEST_F(StoreDirTest, SyncedSavesAndRemovesLeaveTheSameFiles) {
    serdeHandling::UseStorageOptions({.sync = true});
    ASSERT_FALSE(serdeHandling::saveToFileSystem(fakeNode(5, "{\"first\":1}")));
    ASSERT_FALSE(serdeHandling::saveToFileSystem(fakeNode(5, "{}")));
    ASSERT_FALSE(serdeHandling::saveToFileSystem(fakeNode(6, "[]")));
    EXPECT_FALSE(serdeHandling::deleteFromFileSystem(fakeNode(6, "")));
    EXPECT_EQ(entries(), std::vector<std::string>{"5.json"});
    EXPECT_EQ(readFile(pathOf(5)), "{}");
    EXPECT_TRUE(serdeHandling::deleteFromFileSystem(fakeNode(6, "")));
    // The options outlast this test's local scope, so the defaults are put back for whatever runs
    // next.
    serdeHandling::UseStorageOptions({});
}

TEST_F(StoreDirTest, SaveIntoAMissingDirectoryFailsAndCreatesNothing) {
    UseSettings((dir_ / "missing").string(), "filesystem");
    const auto error = serdeHandling::saveToFileSystem(fakeNode(5, "{}"));
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("No such file or directory"), std::string::npos) << *error;
    // The listing is of the parent directory, so this also shows that the save did not create
    // "missing" itself.
    EXPECT_TRUE(entries().empty());
}

TEST_F(StoreDirTest, FailedSaveKeepsTheEarlierFileAndRemovesItsTemporary) {
    // A directory in the node file's place makes the final rename fail.
    std::filesystem::create_directory(pathOf(9));
    writeFile((std::filesystem::path(pathOf(9)) / "inside").string(), "earlier");
    const auto error = serdeHandling::saveToFileSystem(fakeNode(9, "{\"new\":1}"));
    ASSERT_TRUE(error);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check: the save got as far as the rename.
    EXPECT_EQ(error->rfind("rename ", 0), 0u) << *error;
    EXPECT_EQ(entries(), std::vector<std::string>{"9.json"});
    EXPECT_EQ(readFile((std::filesystem::path(pathOf(9)) / "inside").string()), "earlier");
}

// The names made in the directory while call runs.
std::vector<std::string> namesCreatedBy(const std::filesystem::path& dir,
                                        const std::function<void()>& call) {
    // Without IN_NONBLOCK the read below would hang if the call created nothing. As it is, read
    // returns -1, the loop does not run and the result is empty.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    // The watch must exist before the call, as events are queued only from then on. IN_CREATE does
    // not report a rename into place, so a file replaced that way adds no name.
    EXPECT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
    call();
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = ::read(watch, buffer, sizeof buffer);
    ::close(watch);
    std::vector<std::string> created;
    for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        created.emplace_back(event->name);
        // Records vary in length, and len counts the null padding after the name. For "124.json"
        // the name takes 16 bytes, so with the 16-byte header the next record starts 32 bytes on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return created;
}

TEST_F(StoreDirTest, TemporaryFilesFollowThePatternTheLoaderRecognises) {
    // This first save puts 123.json in place, so the watched one replaces an existing file and has
    // to go through a temporary.
    ASSERT_FALSE(serdeHandling::saveToFileSystem(fakeNode(123, "{}")));
    const std::vector<std::string> created = namesCreatedBy(dir_, [] {
        ASSERT_FALSE(serdeHandling::saveToFileSystem(fakeNode(123, "{\"again\":1}")));
    });
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(serdeHandling::IsLeftoverTemporary(created[0])) << created[0];
    EXPECT_EQ(created[0].rfind(".save-123-", 0), 0u) << created[0];
    EXPECT_EQ(entries(), std::vector<std::string>{"123.json"});
}

TEST_F(StoreDirTest, ANewNodeFileAppearsUnderItsOwnNameOnly) {
    const std::vector<std::string> created = namesCreatedBy(
        dir_, [] { ASSERT_FALSE(serdeHandling::saveToFileSystem(fakeNode(124, "{\"a\":1}"))); });
    // A named temporary would appear here as a second entry.
    EXPECT_EQ(created, std::vector<std::string>{"124.json"});
    EXPECT_EQ(readFile(pathOf(124)), "{\"a\":1}");
}

// A first revision's save expects no node file; one that is there all the same is replaced as
// any other, keeping its mode, and a later revision's save makes a missing file as a new one.
TEST_F(StoreDirTest, SavesOfFirstAndLaterRevisionsFitWhateverFileIsThere) {
    const std::vector<std::string> created = namesCreatedBy(dir_, [] {
        ASSERT_FALSE(serdeHandling::saveToFileSystem(fakeNode(125, "{\"rev\":0}", 0)));
    });
    EXPECT_EQ(created, std::vector<std::string>{"125.json"});
    // The expected mode is worked out from the current umask, as this test does not set one.
    EXPECT_EQ(modeOf(pathOf(125)), 0660 & ~currentUmask());

    writeFile(pathOf(126), "{\"made\":\"elsewhere\",\"longer\":\"than the new document\"}");
    ASSERT_EQ(::chmod(pathOf(126).c_str(), 0604), 0);
    ASSERT_FALSE(serdeHandling::saveToFileSystem(fakeNode(126, "{\"rev\":0}", 0)));
    EXPECT_EQ(readFile(pathOf(126)), "{\"rev\":0}");
    EXPECT_EQ(modeOf(pathOf(126)), 0604);

    // Revision 3 implies an earlier file, yet none exists for 127; the save must still create it
    // with a new file's mode.
    ASSERT_FALSE(serdeHandling::saveToFileSystem(fakeNode(127, "{\"rev\":3}", 3)));
    EXPECT_EQ(readFile(pathOf(127)), "{\"rev\":3}");
    EXPECT_EQ(modeOf(pathOf(127)), 0660 & ~currentUmask());
    EXPECT_EQ(entries(), (std::vector<std::string>{"125.json", "126.json", "127.json"}));
}

TEST(IsLeftoverTemporary, TellsTemporariesFromNodeFiles) {
    struct Case {
        std::string name;
        bool leftover;
    };
    // Both the prefix and the ending must fit, with numbers between them. The double dash in the
    // second name comes from the negative id -12.
    const std::vector<Case> cases = {
        {".save-123-4567-0.tmp", true},  {".save--12-1-99.tmp", true}, {"123.json", false},
        {"123.json.tmp", false},         {".save-.tmp", false},        {"save-1-1-1.tmp", false},
        {".save-1-1-1.tmp.json", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serdeHandling::IsLeftoverTemporary(c.name), c.leftover) << c.name;
    }
}

using LoadDeathTest = StoreDirTest;

TEST_F(LoadDeathTest, AMissingFileIsFatalWithItsPath) {
    const std::string path = pathOf(42);
    // The loader ends the process instead of panicking, so the call runs in a child process whose
    // exit code and stderr are checked. The text is a regular expression, hence the escaped
    // parentheses. GoogleTest runs suites whose names end in DeathTest first.
    EXPECT_EXIT(LoaderFactory()(42), ::testing::ExitedWithCode(1),
                "Error by loading file from disk -> \\(" + path +
                    "\\)\" reason=\"No such file or directory\"");
}

}  // namespace
