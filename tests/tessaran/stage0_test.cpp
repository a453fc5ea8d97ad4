#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process/panic.hpp"
#include "tessaran/stage0.hpp"
#include "tessaran/stage0_ext1.hpp"
#include "tessaran/stage0_ext3.hpp"
#include "tessaran/stage0_ext4.hpp"

namespace {

TEST(DefaultLogFileName, BesideTheProgramWithoutItsExtension) {
    // Only the last extension goes, so "tessaran.v1.exe" keeps its ".v1", and the directory is
    // normalised: "build/bin/../bin" becomes "build/bin" and "./" disappears.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/srv/tessaran", "/opt/srv/logs/tessaran.log"},
        {"./tessaran.bin", "logs/tessaran.log"},
        {"tessaran", "logs/tessaran.log"},
        {"build/bin/../bin/tessaran.v1.exe", "build/bin/logs/tessaran.v1.log"},
    };
    for (const auto& [program, expected] : cases) {
        EXPECT_EQ(stage0::defaultLogFileName(program), expected) << program;
    }
}

TEST(BalancedLinkOrder, MediansOfEachSideFirst) {
    // The pivot 4 splits the ids into {1, 2, 3} and {5, 6, 7}. Their medians 2 and 6 come first,
    // then the remaining ids in ascending order.
    EXPECT_EQ(stage0_ext1::balancedLinkOrder({1, 2, 3, 5, 6, 7}, 4),
              (std::vector<std::int64_t>{2, 6, 1, 3, 5, 7}));
    // With 9 above every id one side is empty, and no median may be taken from it.
    EXPECT_EQ(stage0_ext1::balancedLinkOrder({3}, 9), (std::vector<std::int64_t>{3}));
    EXPECT_TRUE(stage0_ext1::balancedLinkOrder({}, 9).empty());
}

// Handlers that wait for syncs come in many; unsynced saves without the journal keep the server's
// bound of eight.
TEST(HandlerThreads, ManyWhenRequestsWaitForSyncs) {
    const struct {
        bool sync;
        bool journal;
        std::size_t threads;
    } cases[] = {{false, false, 8}, {true, false, 64}, {false, true, 64}, {true, true, 64}};
    for (const auto& c : cases) {
        EXPECT_EQ(stage0_ext3::handlerThreads({c.sync, c.journal}), c.threads)
            << "sync " << c.sync << ", journal " << c.journal;
    }
}

}  // namespace

namespace {

// A storage directory of its own, removed again at the end.
class StorageDir {
  public:
    StorageDir() {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tessaran-loader-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~StorageDir() { std::filesystem::remove_all(path_); }
    const std::string& Path() const { return path_; }
    // The temporary stream is closed at the end of the statement, so the file is complete on
    // return.
    void Touch(const std::string& name) const { std::ofstream(path_ + "/" + name) << "{}"; }

  private:
    std::string path_;
};

// Hands out the real entries up to the third, then fails the way a broken disk does.
dirent* failingOnThirdRead(DIR* listing) {
    // The count belongs to the process and includes "." and "..". The only caller runs inside
    // EXPECT_EXIT, whose child process keeps its own copy.
    static int reads = 0;
    if (++reads == 3) {
        // readdir returns null both at the end and on an error, and only errno tells the two
        // apart.
        errno = EIO;
        return nullptr;
    }
    return ::readdir(listing);
}

int refusingRemove(const char*) {
    errno = EROFS;
    return -1;
}

TEST(NodeListing, AFailedReadEndsTheStartWithTheSystemsReason) {
    StorageDir storage;
    for (const char* name : {"1.json", "2.json", "3.json", "4.json"}) {
        storage.Touch(name);
    }
    stage0_ext1::ListingCalls calls;
    calls.readEntry = failingOnThirdRead;
    // The statement runs in a child process, so its exit does not end the test program; the
    // pattern is matched against the child's standard error.
    EXPECT_EXIT(stage0_ext1::getNodeListWithRoot(storage.Path(), calls), testing::ExitedWithCode(1),
                "level=fatal msg=\"Can not load node files!\" reason=\"Input/output error\"");
}

TEST(NodeListing, ALeftoverThatCannotBeRemovedIsLoggedAndKept) {
    StorageDir storage;
    const std::string leftover = ".save-5-77-0.tmp";
    for (const std::string& name : {std::string("5.json"), std::string("9.json"), leftover}) {
        storage.Touch(name);
    }
    stage0_ext1::ListingCalls calls;
    calls.removeEntry = refusingRemove;
    testing::internal::CaptureStderr();
    const auto [others, root] = stage0_ext1::getNodeListWithRoot(storage.Path(), calls);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(root, 9);
    EXPECT_EQ(others, (std::vector<std::int64_t>{5}));
    EXPECT_NE(log.find("level=warning msg=\"Could not remove the leftover of an interrupted save "
                       "from the storage -> (" +
                       leftover + ")\" reason=\"Read-only file system\""),
              std::string::npos)
        << log;
    // The failed removal must not be reported as a success as well.
    EXPECT_EQ(log.find("Removed the leftover"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(storage.Path() + "/" + leftover));

    // A second listing with the default calls finds the same leftover and removes it, so the
    // earlier refusal only postponed the cleanup.
    testing::internal::CaptureStderr();
    stage0_ext1::getNodeListWithRoot(storage.Path(), stage0_ext1::ListingCalls{});
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "msg=\"Removed the leftover of an interrupted save from the storage -> (" +
                  leftover + ")\""),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(storage.Path() + "/" + leftover));
}

}  // namespace

namespace {

TEST(SignalHandler, AFailedInstallationEndsTheStartWithTheSystemsReason) {
    try {
        // The kernel refuses a handler for SIGKILL with EINVAL whatever the user's rights, which
        // makes this failure reproducible.
        stage0_ext4::installSignalHandler(SIGKILL);
        ADD_FAILURE() << "no exception";
    } catch (const platform::process::Panic& e) {
        EXPECT_STREQ(e.what(), "cannot install the handler of signal 9: Invalid argument");
    }
}

}  // namespace
