/*
 * Checks that LinkNewFile makes a file that appears under its name with its whole document, or
 * makes none at all and leaves the directory as it was.
 */
#include "tessaran_utils/serdeHandling/unnamedFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/serdeHandling/storeSettings.hpp"

namespace {

using storeTest::StoreDirTest;

using UnnamedFileTest = StoreDirTest;

mode_t modeUnder(mode_t mask, const std::string& directory, const std::string& path) {
    // The umask belongs to the whole process, so it is put back right after the call and before
    // any check.
    const mode_t previous = ::umask(mask);
    const bool linked = serdeHandling::LinkNewFile(directory, path, "{}");
    ::umask(previous);
    EXPECT_TRUE(linked) << path;
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(UnnamedFileTest, MakesTheWholeFileWith0660UnderTheUmask) {
    const std::string directory = dir_.string() + "/";
    EXPECT_EQ(modeUnder(0, directory, pathOf(1)), 0660);
    // 0660 without the bits of 027 leaves 0640: the group loses its write bit.
    EXPECT_EQ(modeUnder(027, directory, pathOf(2)), 0640);
    ASSERT_TRUE(serdeHandling::LinkNewFile(directory, pathOf(3), "{\"whole\":\"document\"}"));
    EXPECT_EQ(readFile(pathOf(3)), "{\"whole\":\"document\"}");
    EXPECT_EQ(entries(), (std::vector<std::string>{"1.json", "2.json", "3.json"}));
}

// A taken name is refused rather than replaced, so the earlier text stays. The listing at the end
// shows that the failed attempts left no temporary file either.
TEST_F(UnnamedFileTest, RefusedWaysLeaveNothingBehind) {
    writeFile(pathOf(4), "earlier");
    struct Case {
        std::string directory;
        std::string path;
    };
    const std::vector<Case> cases = {
        {dir_.string() + "/", pathOf(4)},                                  // the name is taken
        {dir_.string() + "/missing/", dir_.string() + "/missing/5.json"},  // no directory
        {dir_.string() + "/", dir_.string() + "/missing/5.json"},          // nowhere to link
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(serdeHandling::LinkNewFile(c.directory, c.path, "{\"new\":1}")) << c.path;
    }
    EXPECT_EQ(readFile(pathOf(4)), "earlier");
    EXPECT_EQ(entries(), std::vector<std::string>{"4.json"});
}

}  // namespace
