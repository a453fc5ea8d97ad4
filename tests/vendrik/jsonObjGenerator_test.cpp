/*
 * Checks the generated JSON documents, the number format inside them and the writing of them to
 * disk. The expected text is assembled here independently of the generator and compared byte for
 * byte. Tests that touch the disk share a fixture with a fresh directory and a wait group; each
 * raises the group before the write, which lowers it again on success and on failure.
 */
#include "vendrik/generator/jsonObjGenerator.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Values arrive as ready text, so number formatting is not repeated here. The spaces after some
// colons belong to the expected layout, as the comparison is exact.
std::string document(const std::string& nodeId, const std::string& number,
                     const std::string& version, const std::string& active) {
    return "{\"node_id\":" + nodeId + ",\"orig_key_name\":\"System_Name_" + number +
           "\",\"data_container\":[{\"rev_nbr\":0,\"meta_header\":{\"remote_addr\":\"0.0.0.0:"
           "65535\",\"created_at\":\"1970-01-01T00:00:00.3889558+01:00\"},\"data\":{\"system_"
           "name\": \"System_Name_" +
           number + "\",\"system_number\": " + number + ",\"system_version\": " + version +
           ",\"system_active\": " + active + ",\"system_null\": null}}]}";
}

// A file that cannot be opened reads as empty, which then fails the comparison with a document.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "YYYY/MM/DD HH:MM:SS " at the start of the line, a digit wherever the mask has a 9.
bool hasDateTimePrefix(std::string_view line) {
    constexpr std::string_view kMask = "9999/99/99 99:99:99 ";
    // Keeps the loop below from indexing past the end of a short line.
    if (line.size() < kMask.size()) {
        return false;
    }
    for (std::size_t i = 0; i < kMask.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (kMask[i] == '9' ? !digit : line[i] != kMask[i]) {
            return false;
        }
    }
    return true;
}

class WriteIntoTarget : public testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together keep test processes running at the same time out of
        // each other's directory.
        dir_ = fs::temp_directory_path() /
               ("vendrik_test_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    utils::ParaController syncer_;
};

TEST(NewWorker, DocumentAndPathOfAnObject) {
    struct Case {
        std::int64_t objNbr;
        std::string nodeId;
        std::string version;
        std::string active;
    };
    // The version is the number plus 0.99999999, printed as a double. From 1000000 on it takes
    // exponent form, and at the 64-bit maximum the fraction is beyond double precision and
    // disappears.
    const std::vector<Case> cases = {
        {0, "1220248253182", "0.99999999", "true"},
        {1, "17110642214629", "1.99999999", "false"},
        {12345, "12322422054121244", "12345.99999999", "false"},
        {1000000, "1211021539516794", "1.00000099999999e+06", "true"},
        {10000000, "1442138099255239", "1.000000099999999e+07", "true"},
        {std::numeric_limits<std::int64_t>::max(), "127143199177163", "9.223372036854776e+18",
         "false"},
    };
    utils::ParaController syncer;
    for (const auto& c : cases) {
        const std::string number = std::to_string(c.objNbr);
        const auto worker = generator::NewWorker(c.objNbr, "/var/store", syncer);
        EXPECT_EQ(worker.Document(), document(c.nodeId, number, c.version, c.active));
        EXPECT_EQ(worker.FullPath(), "/var/store/" + c.nodeId + ".json");
    }
    // The path is the target, a slash and the file name, with no tidying: an empty target gives a
    // path at the root and a trailing slash is doubled.
    EXPECT_EQ(generator::NewWorker(0, "", syncer).FullPath(), "/1220248253182.json");
    EXPECT_EQ(generator::NewWorker(0, "/var/store/", syncer).FullPath(),
              "/var/store//1220248253182.json");
    // The whole document of object 0 as one literal, so that the layout itself is pinned.
    EXPECT_EQ(generator::NewWorker(0, "x", syncer).Document(),
              "{\"node_id\":1220248253182,\"orig_key_name\":\"System_Name_0\",\"data_container\":[{"
              "\"rev_nbr\":0,\"meta_header\":{\"remote_addr\":\"0.0.0.0:65535\",\"created_at\":"
              "\"1970-01-01T00:00:00.3889558+01:00\"},\"data\":{\"system_name\": \"System_Name_0\","
              "\"system_number\": 0,\"system_version\": 0.99999999,\"system_active\": true,"
              "\"system_null\": null}}]}");
}

TEST(FormatShortest, FewestDigitsAndTheExponentSwitch) {
    struct Case {
        double value;
        std::string text;
    };
    // The neighbouring pairs pin where the notation changes: 999999.99999999 stays plain but
    // 1000000.99999999 does not, and 0.0001 stays plain but 0.00001 becomes 1e-05. Exponents have
    // at least two digits, and negative zero keeps its sign.
    const std::vector<Case> cases = {
        {0.99999999, "0.99999999"},
        {999999.99999999, "999999.99999999"},
        {1000000.99999999, "1.00000099999999e+06"},
        {123456.7, "123456.7"},
        {1e6, "1e+06"},
        {100, "100"},
        {0, "0"},
        {-0.0, "-0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1e+21"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-2.5, "-2.5"},
    };
    for (const auto& c : cases) {
        std::array<char, generator::kMaxShortestSize> buffer;
        EXPECT_EQ(generator::FormatShortest(c.value, buffer), c.text);
    }
}

TEST_F(WriteIntoTarget, WritesTheDocumentWithModeRwRw) {
    // The umask would trim the mode under test: 022 would turn 0660 into 0640. It belongs to the
    // whole process, so it is put back right after the write, before any assertion can leave the
    // test.
    const mode_t previous = ::umask(0);
    syncer_.Wg.Add(1);
    auto worker = generator::NewWorker(1, dir_.string(), syncer_);
    const bool written = worker.WriteIntoTarget();
    ::umask(previous);
    syncer_.Wg.Wait();  // lowered by the write; a missing Done would hang here
    ASSERT_TRUE(written);
    const fs::path file = dir_ / "17110642214629.json";
    EXPECT_EQ(readFile(file), worker.Document());
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
}

TEST_F(WriteIntoTarget, ReplacesAnExistingFileEntirely) {
    const fs::path file = dir_ / "1220248253182.json";
    // Longer than the document, so a write that did not truncate would leave a tail of x. The
    // temporary stream closes at the end of this statement, before the worker writes.
    std::ofstream(file) << std::string(2000, 'x');
    syncer_.Wg.Add(1);
    auto worker = generator::NewWorker(0, dir_.string(), syncer_);
    ASSERT_TRUE(worker.WriteIntoTarget());
    EXPECT_EQ(readFile(file), worker.Document());
}

TEST_F(WriteIntoTarget, FailedWriteIsReportedAndLowersTheWaitGroup) {
    // The directory is never created, so opening the file in it must fail.
    const std::string missing = (dir_ / "missing").string();
    syncer_.Wg.Add(1);
    auto worker = generator::NewWorker(0, missing, syncer_);
    testing::internal::CaptureStderr();
    const bool written = worker.WriteIntoTarget();
    const std::string logged = testing::internal::GetCapturedStderr();
    syncer_.Wg.Wait();
    EXPECT_FALSE(written);
    const std::string path = missing + "/1220248253182.json";
    // Fatal on purpose: `substr` below skips the 20 characters of the time stamp and would throw
    // on a shorter line.
    ASSERT_TRUE(hasDateTimePrefix(logged)) << logged;
    EXPECT_EQ(logged.substr(20), "Write for " + path + " failed: Reason -> [open " + path +
                                     ": no such file or directory]\n");
    // The failed write must not have created the target directory.
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
