// What a failed statement means for a retry through a failover, and the connection file's checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tessaran_utils/serdeHandling/conninfoFile.hpp"
#include "tessaran_utils/serdeHandling/postgresFailover.hpp"

namespace serdeHandling {
namespace {

// Builds a failure with the given SQLSTATE. The state is empty where no server reported one, and
// then the two flags alone tell a lost answer from a statement that was never sent.
sqlOutcome failed(std::string state, bool unanswered = false, bool unreached = false) {
    sqlOutcome outcome{"failed", std::move(state)};
    outcome.unanswered = unanswered;
    outcome.unreached = unreached;
    return outcome;
}

// A retry may repeat a noEffect statement freely, while one that mayHaveRun could take effect
// twice. With none, the outcome is no failover matter, be it success or an error of the statement
// itself.
TEST(FailoverKind, TellsWhatARetryMayRepeat) {
    struct item {
        const char* name;
        sqlOutcome outcome;
        failoverKind kind;
    };
    // The SQLSTATE class is not enough to decide: 57014 is none, 57P03 noEffect and 57P01
    // mayHaveRun, all of them in class 57.
    const item cases[] = {
        {"success", sqlOutcome{}, failoverKind::none},
        {"duplicate key", failed("23505"), failoverKind::none},
        {"statement time-out", failed("57014"), failoverKind::none},
        {"never sent", failed("", false, true), failoverKind::noEffect},
        {"read-only server", failed("25006"), failoverKind::noEffect},
        {"server starting", failed("57P03"), failoverKind::noEffect},
        {"connection lost", failed("", true), failoverKind::mayHaveRun},
        {"admin shutdown", failed("57P01"), failoverKind::mayHaveRun},
        {"crash shutdown", failed("57P02"), failoverKind::mayHaveRun},
        {"connection failure", failed("08006"), failoverKind::mayHaveRun},
    };
    for (const item& c : cases) {
        EXPECT_EQ(FailoverKindOf(c.outcome), c.kind) << c.name;
    }
}

TEST(FailoverDeadline, ZeroWaitTriesOnceAndAWaitEnds) {
    // The start of an outage is shared by the whole process, so a success is noted first; a
    // failure left by another test would shorten the waits below.
    NoteStoreOutcome(sqlOutcome{});
    failoverDeadline none(std::chrono::milliseconds(0));
    EXPECT_FALSE(none.PauseBeforeRetry());
    const auto began = std::chrono::steady_clock::now();
    failoverDeadline short_(std::chrono::milliseconds(300));
    int retries = 0;
    // Each call pauses and returns true until the wait is used up. The limit of 3 seconds is wide
    // so that a slow machine does not fail the test.
    while (short_.PauseBeforeRetry()) {
        ++retries;
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(retries, 2);
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(3));
}

// Requests that come late in an outage do not wait the whole time again.
TEST(FailoverDeadline, CountsFromTheStartOfTheOutage) {
    NoteStoreOutcome(failed("", false, true));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    NoteStoreOutcome(failed("57P03"));  // a later failure leaves the start
    const auto began = std::chrono::steady_clock::now();
    // About 400 of the 500 ms are already gone, so some 100 ms remain; a wait counted from here
    // would take the full 500 and miss the limit of 400.
    failoverDeadline late(std::chrono::milliseconds(500));
    while (late.PauseBeforeRetry()) {
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(400));
    // 300 ms ended before this deadline was even made, so not a single retry is left.
    failoverDeadline spent(std::chrono::milliseconds(300));
    EXPECT_FALSE(spent.PauseBeforeRetry());
    // Reachable again: the next outage starts anew.
    NoteStoreOutcome(sqlOutcome{});
    failoverDeadline fresh(std::chrono::milliseconds(300));
    EXPECT_TRUE(fresh.PauseBeforeRetry());
}

// What counts is whether a usable server answered: a duplicate key proves one is there, while a
// read-only server counts as unreachable although it replied.
TEST(StoreReachability, FollowsTheLastOutcome) {
    NoteStoreOutcome(failed("", true));
    EXPECT_TRUE(PostgresUnreachable());
    NoteStoreOutcome(failed("23505"));
    EXPECT_FALSE(PostgresUnreachable());
    NoteStoreOutcome(failed("25006"));
    EXPECT_TRUE(PostgresUnreachable());
    NoteStoreOutcome(sqlOutcome{});
    EXPECT_FALSE(PostgresUnreachable());
}

// Gives each test a directory of its own with one file in it. The rmdir at the end succeeds only
// if a test leaves nothing but that file there.
class ConninfoFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to be a writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/tessaran_conninfo_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/conninfo";
    }
    void TearDown() override {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    void write(const std::string& text, mode_t mode) {
        // The temporary stream closes at the end of the statement, so the text is on file before
        // it is read. The mode is set afterwards, since rewriting a file keeps its old mode and
        // the umask trims that of a new one.
        std::ofstream(path_, std::ios::trunc) << text;
        ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    }
    std::string dir_;
    std::string path_;
};

TEST_F(ConninfoFile, ReadsTheFormsLibpqTakes) {
    const struct {
        const char* text;
        const char* conninfo;
    } cases[] = {
        {"host=a,b port=1,2 dbname=d password='x y'\n",
         "host=a,b port=1,2 dbname=d password='x y'"},
        {"  postgresql://u:pw@a,b/d?target_session_attrs=read-write\r\n\n",
         "postgresql://u:pw@a,b/d?target_session_attrs=read-write"},
        {"host=a\ndbname=d\n", "host=a\ndbname=d"},
    };
    // White space around the text goes, the carriage return included, but a line break between two
    // settings stays.
    for (const auto& c : cases) {
        write(c.text, 0600);
        auto [conninfo, error] = ReadConninfoFile(path_);
        EXPECT_FALSE(error) << *error;
        EXPECT_EQ(conninfo, c.conninfo);
    }
    // Reading by the group is allowed; only the bits for others are refused.
    write("host=a\n", 0640);
    EXPECT_FALSE(ReadConninfoFile(path_).second);
}

// Mode 0602 is refused as well, though it lets others write and not read. The error for the
// invalid string does not quote it, so the password in it is not repeated.
TEST_F(ConninfoFile, RefusesWhatIsNoPrivateConnectionString) {
    const struct {
        const char* text;
        mode_t mode;
        std::string error;
    } cases[] = {
        {"host=a\n", 0644,
         "The PostgreSQL connection file " + path_ +
             " may be read by others (mode 0644): allow its owner only (chmod 600)"},
        {"host=a\n", 0602,
         "The PostgreSQL connection file " + path_ +
             " may be read by others (mode 0602): allow its owner only (chmod 600)"},
        {" \n\t", 0600, "The PostgreSQL connection file " + path_ + " holds no connection string"},
        {"host=a password=secret stray", 0600,
         "The PostgreSQL connection file " + path_ + " holds no valid libpq connection string"},
    };
    for (const auto& c : cases) {
        write(c.text, c.mode);
        EXPECT_EQ(ReadConninfoFile(path_).second, c.error);
    }
    EXPECT_EQ(ReadConninfoFile(dir_).second,
              "The PostgreSQL connection file " + dir_ + " is not a regular file");
    EXPECT_EQ(ReadConninfoFile(dir_ + "/absent").second,
              "Can not read the PostgreSQL connection file " + dir_ +
                  "/absent -> No such file or directory");
}

}  // namespace
}  // namespace serdeHandling
