/*
 * Checks how a settings file is parsed, converted, reloaded and digested. The fixture supplies a
 * temporary directory and one file path; a test writes bytes there, loads them into a settings
 * object and reads them back through the string, int32 and bool accessors. Failures arrive as
 * exceptions, which two helpers turn into strings for comparison. A successful Load fixes the path
 * and content of an object, so tests that need other content build a new object or go through
 * UpdateConfig.
 */
#include "utils/configMap/configMap.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/digest/digest.hpp"
#include "platform/process/panic.hpp"

namespace {

namespace fs = std::filesystem;

class SettingsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together keep the directory distinct between test processes
        // running side by side and between the tests of this fixture.
        dir_ = fs::temp_directory_path() /
               ("configMap_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        path_ = (dir_ / "tessaran.conf").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Binary mode keeps "\r\n" and non-ASCII bytes exactly as given. The stream closes on return,
    // so the bytes are in the file before the caller loads it.
    void write(const std::string& bytes) const {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    fs::path dir_;
    std::string path_;
};

// Returns a marker instead of failing when nothing is thrown, so a missing exception shows up as a
// plain text mismatch in EXPECT_EQ.
std::string panicText(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

// The system's reason a panic carries beside its text.
std::string panicReason(const std::function<void()>& call) {
    try {
        // An exception that is not a Panic passes through this helper and fails the test.
        call();
    } catch (const platform::process::Panic& e) {
        return e.Reason();
    }
    return "<no panic>";
}

struct FormatCase {
    const char* name;
    std::string file;
    // Holds just the keys to look up, not the full map. An empty value also stands for a key that
    // is absent, since both read as "".
    std::vector<std::pair<std::string, std::string>> expected;
};

TEST_F(SettingsFile, FileFormat) {
    // A line is cut at "#" before it is split at "=", so "key # note = x" leaves key without a
    // value. The second piece is the value and later ones are dropped: "a = b = c" gives a the
    // value b. Bytes are read as Latin-1 and stored as UTF-8, so C3 BC becomes C3 83 C2 BC.
    const std::vector<FormatCase> cases = {
        {"crlf and last line without line feed",
         "a = 1\r\nb = 2\r\nc = 3",
         {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"comment after a setting", "key = value # note", {{"key", "value"}}},
        {"comment lines",
         "# a = 1\n   # b = 2\nkey # note = x\n",
         {{"a", ""}, {"b", ""}, {"key", ""}}},
        {"a = b = c", "a = b = c\n", {{"a", "b"}}},
        {"empty value", "a =\n", {{"a", ""}}},
        {"empty key", "= x\n", {{"", "x"}}},
        {"tabs vanish", "\tke\ty\t=\tva\tlue\t\n", {{"key", "value"}}},
        {"other whitespace stays", "k = \x0bv\x0b\n", {{"k", "\x0bv\x0b"}}},
        {"last occurrence wins", "a = 1\na = 2\n", {{"a", "2"}}},
        {"line without equals ignored", "just words\nb = 2\n", {{"just words", ""}, {"b", "2"}}},
        {"lone carriage returns end lines", "a = 1\rb = 2", {{"a", "1"}, {"b", "2"}}},
        {"ISO 8859-1 reading of UTF-8 bytes", "u = \xC3\xBC\n", {{"u", "\xC3\x83\xC2\xBC"}}},
        {"Latin-1 byte", "u = \xFC\n", {{"u", "\xC3\xBC"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.file);
        // Needs a new object per case, because a second Load on a loaded one would keep the
        // earlier content.
        configMap::settings settings;
        settings.Load(path_);
        const configMap::contentMap parsed = configMap::ParseSettings(c.file);
        for (const auto& [key, value] : c.expected) {
            EXPECT_EQ(settings.GetStringOf(key), value) << "key '" << key << "'";
            const auto found = parsed.find(key);
            // Maps an absent key to an empty view, which matches what GetStringOf returns for it.
            const std::string_view parsedValue =
                found == parsed.end() ? std::string_view() : std::string_view(found->second);
            EXPECT_EQ(parsedValue, value) << "key '" << key << "'";
        }
    }
}

TEST_F(SettingsFile, EmptyFileReadsEmptyAndAccessorsRaise) {
    write("");
    configMap::settings settings;
    settings.Load(path_);
    EXPECT_EQ(settings.GetStringOf("http_port"), "");
    // An absent key reaches the conversion as "", so the message ends right after the arrow.
    EXPECT_EQ(panicText([&] { settings.GetInt32Of("read_timeout"); }),
              "Cannot convert to INT32 -> ");
    EXPECT_EQ(panicText([&] { settings.GetBoolOf("log_write_to_console"); }),
              "Cannot convert to Bool -> ");
}

TEST_F(SettingsFile, Int32Accessor) {
    // The lowest value is written as -2147483647 - 1 because 2147483648 does not fit a 32-bit int
    // before the minus is applied.
    const std::vector<std::pair<std::string, std::int32_t>> accepted = {
        {"+42", 42},
        {"007", 7},
        {"-5", -5},
        {"0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1}};
    // The first two lie one step outside the int32 range; the others are not plain decimal
    // integers with at most one sign.
    const std::vector<std::string> refused = {
        "2147483648", "-2147483649", "4.5", "0x10", "1_000", "+", "-", "+-1", "--1", "12a", "1e3"};
    std::string file;
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        file += "ok" + std::to_string(i) + " = " + accepted[i].first + "\n";
    }
    for (std::size_t i = 0; i < refused.size(); ++i) {
        // None of these texts holds "#", "=" or whitespace, so the parser hands them to the
        // accessor unchanged.
        file += "bad" + std::to_string(i) + " = " + refused[i] + "\n";
    }
    write(file);
    configMap::settings settings;
    settings.Load(path_);
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        EXPECT_EQ(settings.GetInt32Of("ok" + std::to_string(i)), accepted[i].second)
            << accepted[i].first;
    }
    for (std::size_t i = 0; i < refused.size(); ++i) {
        EXPECT_EQ(panicText([&] { settings.GetInt32Of("bad" + std::to_string(i)); }),
                  "Cannot convert to INT32 -> " + refused[i]);
    }
}

TEST_F(SettingsFile, BoolAccessor) {
    write(
        "t1 = 1\nt2 = t\nt3 = T\nt4 = TRUE\nt5 = true\nt6 = True\n"
        "f1 = 0\nf2 = f\nf3 = F\nf4 = FALSE\nf5 = false\nf6 = False\n"
        "b1 = yes\nb2 = on\nb3 = tRUE\n");
    configMap::settings settings;
    settings.Load(path_);
    for (int i = 1; i <= 6; ++i) {
        EXPECT_TRUE(settings.GetBoolOf("t" + std::to_string(i)));
        EXPECT_FALSE(settings.GetBoolOf("f" + std::to_string(i)));
    }
    EXPECT_EQ(panicText([&] { settings.GetBoolOf("b1"); }), "Cannot convert to Bool -> yes");
    EXPECT_EQ(panicText([&] { settings.GetBoolOf("b2"); }), "Cannot convert to Bool -> on");
    // Matching is by exact spelling: TRUE, true and True pass, but mixed case such as tRUE does
    // not.
    EXPECT_EQ(panicText([&] { settings.GetBoolOf("b3"); }), "Cannot convert to Bool -> tRUE");
}

TEST_F(SettingsFile, LoadFailures) {
    configMap::settings empty;
    EXPECT_EQ(panicText([&] { empty.Load(""); }), "Need a path to a configuration file");
    configMap::settings missing;
    EXPECT_EQ(panicText([&] { missing.Load(path_ + ".absent"); }), "Cannot read file");
    configMap::settings directory;
    EXPECT_EQ(panicText([&] { directory.Load(dir_.string()); }), "Cannot read file");
    configMap::settings again;
    EXPECT_EQ(panicReason([&] { again.Load(path_ + ".absent"); }), "No such file or directory");
    // The same object is used after a failed Load and still raises for the new path, so a failure
    // does not count as the one load that sticks.
    EXPECT_EQ(panicReason([&] { again.Load(dir_.string()); }), "Is a directory");
}

TEST_F(SettingsFile, SecondLoadChangesNothing) {
    write("a = first\n");
    const std::string other = (dir_ / "other.conf").string();
    // The temporary stream is destroyed at the end of this statement, which flushes the file
    // before it is loaded.
    std::ofstream(other) << "a = second\n";
    configMap::settings settings;
    settings.Load(path_);
    settings.Load(other);
    EXPECT_EQ(settings.GetStringOf("a"), "first");
}

TEST_F(SettingsFile, ReloadReplacesTheWholeMapAndKeepsItWhenUnreadable) {
    write("a = 1\nb = 2\n");
    configMap::settings settings;
    settings.Load(path_);
    write("b = 3\n");
    ::testing::internal::CaptureStderr();
    // An empty result means no error.
    EXPECT_FALSE(settings.UpdateConfig().has_value());
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("The configuration has been updated for the following config file -> (" +
                          path_ + ")"),
              std::string::npos)
        << logged;
    // The new file has no "a", so its old value must go; merging into the old map would still give
    // "1".
    EXPECT_EQ(settings.GetStringOf("a"), "");
    EXPECT_EQ(settings.GetStringOf("b"), "3");

    fs::remove(path_);
    // A failed reload raises; it never returns an error value.
    EXPECT_EQ(panicText([&] { static_cast<void>(settings.UpdateConfig()); }), "Cannot read file");
    // The old map survives because a reload that cannot read the file leaves it in place.
    EXPECT_EQ(settings.GetStringOf("b"), "3");
}

TEST_F(SettingsFile, DigestIsOfTheRawBytes) {
    // Parsing changes both the non-ASCII bytes and the line ending, so a digest taken over
    // converted text would differ.
    const std::string raw = "u = \xC3\xBC\r\n";
    write(raw);
    configMap::settings settings;
    settings.Load(path_);
    EXPECT_EQ(settings.GetMd5Sum(), platform::digest::Md5(raw));
    fs::remove(path_);
    // Raising here shows that the digest is computed from the file at the time of the call, not
    // from loaded content.
    EXPECT_EQ(panicText([&] { settings.GetMd5Sum(); }), "Cannot read file");
    EXPECT_EQ(panicReason([&] { settings.GetMd5Sum(); }), "No such file or directory");
}

// The index picks a piece between "=" signs, counted from 0, with surrounding blanks removed;
// nothing after the sign gives "".
TEST(TrimAndConvToSting, Pieces) {
    EXPECT_EQ(configMap::trimAndConvToSting(" a = b = c", 0), "a");
    EXPECT_EQ(configMap::trimAndConvToSting(" a = b = c", 1), "b");
    EXPECT_EQ(configMap::trimAndConvToSting("a =", 1), "");
}

TEST(ProcessWideSettings, FreeFunctionsUseConfigurations) {
    const fs::path path =
        fs::temp_directory_path() / ("configMap_global_" + std::to_string(::getpid()));
    std::ofstream(path) << "http_port = 8080\nlog_write_to_console = true\n";
    configMap::Settings(path.string());
    // Deleting the file first proves that the lookups below answer from memory.
    fs::remove(path);
    EXPECT_EQ(configMap::GetStringOf("http_port"), "8080");
    EXPECT_EQ(configMap::GetInt32Of("http_port"), 8080);
    EXPECT_TRUE(configMap::GetBoolOf("log_write_to_console"));
}

}  // namespace
