/*
 * Checks two ways of reading a whole file: one returns the bytes or the system's error text, the
 * other fills a buffer the caller owns. Each test writes files of known content into its own
 * temporary directory, compares what comes back and removes the directory last.
 */
#include "platform/fs/fs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(ReadWholeFile, ContentOrTheSystemsReason) {
    // mkdtemp writes the chosen name over the Xs, so this has to be a writable array.
    char pattern[] = "/tmp/tessaran-fs-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string file = dir + "/file";
    const std::string content(200000, 'x');
    // The temporary stream is destroyed at the end of the statement, which flushes the file before
    // it is read.
    std::ofstream(file, std::ios::binary) << content;

    const auto read = platform::fs::ReadWholeFile(file);
    EXPECT_FALSE(read.error) << *read.error;
    EXPECT_EQ(read.bytes, content);

    const struct {
        std::string path;
        std::string reason;
    } failures[] = {
        {dir + "/absent", "No such file or directory"},
        {dir, "Is a directory"},
        {file + "/below", "Not a directory"},
    };
    for (const auto& failure : failures) {
        const auto refused = platform::fs::ReadWholeFile(failure.path);
        ASSERT_TRUE(refused.error) << failure.path;
        EXPECT_EQ(*refused.error, failure.reason) << failure.path;
        EXPECT_TRUE(refused.bytes.empty());
    }
    std::filesystem::remove_all(dir);
}

// One buffer read into again and again holds exactly the file of the last read, whether it
// was larger or smaller than the one before.
TEST(ReadWholeFileInto, AReusedBufferHoldsExactlyTheLastFile) {
    char pattern[] = "/tmp/tessaran-fs-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    std::string buffer = "left over";
    for (const std::size_t size : {std::size_t{300}, std::size_t{70000}, std::size_t{0},
                                   std::size_t{4096}, std::size_t{5}}) {
        const std::string file = dir + "/" + std::to_string(size);
        // Successive non-empty files differ in their letter (300 % 26 = 14 gives o, 70000 % 26 = 8
        // gives i), so bytes left from an earlier read would show.
        const std::string content(size, static_cast<char>('a' + size % 26));
        std::ofstream(file, std::ios::binary) << content;
        EXPECT_FALSE(platform::fs::ReadWholeFileInto(file, buffer));
        EXPECT_EQ(buffer, content) << size;
    }
    EXPECT_EQ(platform::fs::ReadWholeFileInto(dir + "/absent", buffer),
              "No such file or directory");
    std::filesystem::remove_all(dir);
}

}  // namespace
