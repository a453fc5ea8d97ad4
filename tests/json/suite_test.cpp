/*
 * Runs Document::Read over the files of a folder and judges each result by the first letter of the
 * file name: y must be read, n must be refused, and i must match a recorded choice. Two tables
 * hold the exceptions for n and the choices for i. The names met on the way are collected, so that
 * afterwards the tables can be checked against the folder as well.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "platform/json/document.hpp"

namespace {

namespace fs = std::filesystem;

// n_ files whose only fault follows the first complete value: that value is read, the rest
// ignored.
const std::set<std::string> kFaultAfterFirstValue = {
    "n_array_comma_after_close.json",
    "n_array_extra_close.json",
    "n_multidigit_number_then_00.json",
    "n_object_trailing_comment.json",
    "n_object_trailing_comment_open.json",
    "n_object_trailing_comment_slash_open.json",
    "n_object_trailing_comment_slash_open_incomplete.json",
    "n_object_with_trailing_garbage.json",
    "n_string_with_trailing_garbage.json",
    "n_structure_array_trailing_garbage.json",
    "n_structure_array_with_extra_array_close.json",
    "n_structure_close_unopened_array.json",
    "n_structure_double_array.json",
    "n_structure_number_with_trailing_garbage.json",
    "n_structure_object_followed_by_closing_object.json",
    "n_structure_object_with_trailing_garbage.json",
    "n_structure_trailing_#.json",
};

// i_ files: whether they are read. Numbers beyond the double range are refused, tiny ones read
// as zero; invalid UTF-8 and lone surrogates read as U+FFFD; byte order marks and UTF-16 are
// not JSON text.
const std::map<std::string, bool> kImplementationDefined = {
    {"i_number_double_huge_neg_exp.json", true},
    {"i_number_huge_exp.json", false},
    {"i_number_neg_int_huge_exp.json", false},
    {"i_number_pos_double_huge_exp.json", false},
    {"i_number_real_neg_overflow.json", false},
    {"i_number_real_pos_overflow.json", false},
    {"i_number_real_underflow.json", true},
    {"i_number_too_big_neg_int.json", true},
    {"i_number_too_big_pos_int.json", true},
    {"i_number_very_big_negative_int.json", true},
    {"i_object_key_lone_2nd_surrogate.json", true},
    {"i_string_1st_surrogate_but_2nd_missing.json", true},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", true},
    {"i_string_UTF-16LE_with_BOM.json", false},
    {"i_string_UTF-8_invalid_sequence.json", true},
    {"i_string_UTF8_surrogate_U+D800.json", true},
    {"i_string_incomplete_surrogate_and_escape_valid.json", true},
    {"i_string_incomplete_surrogate_pair.json", true},
    {"i_string_incomplete_surrogates_escape_valid.json", true},
    {"i_string_invalid_lonely_surrogate.json", true},
    {"i_string_invalid_surrogate.json", true},
    {"i_string_invalid_utf-8.json", true},
    {"i_string_inverted_surrogates_U+1D11E.json", true},
    {"i_string_iso_latin_1.json", true},
    {"i_string_lone_second_surrogate.json", true},
    {"i_string_lone_utf8_continuation_byte.json", true},
    {"i_string_not_in_unicode_range.json", true},
    {"i_string_overlong_sequence_2_bytes.json", true},
    {"i_string_overlong_sequence_6_bytes.json", true},
    {"i_string_overlong_sequence_6_bytes_null.json", true},
    {"i_string_truncated-utf-8.json", true},
    {"i_string_utf16BE_no_BOM.json", false},
    {"i_string_utf16LE_no_BOM.json", false},
    {"i_structure_500_nested_arrays.json", true},
    {"i_structure_UTF-8_BOM_empty_object.json", false},
};

// Binary mode keeps the bytes unchanged, which matters for inputs that are not valid UTF-8 and for
// comparing the size with the consumed count. A file that cannot be opened gives an empty string,
// not an error.
std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ConformanceSuite, EveryFileFollowsTheReadingRules) {
    // JSON_SUITE_DIR is a macro that must expand to the folder's path when this is compiled.
    const fs::path folder = JSON_SUITE_DIR;
    // Stops the test with a clear message, since the directory iterator below would throw on a
    // missing folder.
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    std::set<std::string> seen;
    // One document serves the whole walk, so Read has to replace what the previous file left, also
    // after a refusal.
    platform::json::Document document;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        const std::string content = contentOf(entry.path());
        const platform::Error error = document.Read(content);
        // Recorded before the verdict, so a file that fails its check is not reported as absent
        // too.
        seen.insert(name);
        switch (name.front()) {
            case 'y':
                // The message after << is evaluated only if the expectation fails, and then error
                // does hold a text to dereference.
                EXPECT_FALSE(error) << name << ": " << *error;
                break;
            case 'n':
                if (kFaultAfterFirstValue.contains(name)) {
                    EXPECT_FALSE(error) << name << ": " << *error;
                    // Being read is not enough for these files: the count must stop short of the
                    // end, which shows that something after the first value was left over.
                    EXPECT_LT(document.Consumed(), content.size()) << name;
                } else {
                    EXPECT_TRUE(error) << name;
                }
                break;
            case 'i':
                // Guards the at() below, which would throw for an unlisted name. An i file without
                // an entry therefore ends the test until its outcome is added to the table.
                ASSERT_TRUE(kImplementationDefined.contains(name)) << name;
                EXPECT_EQ(!error, kImplementationDefined.at(name)) << name;
                break;
            default:
                // Records the failure and lets the walk go on, so one run can report several
                // unexpected names.
                ADD_FAILURE() << "unexpected file " << name;
        }
    }
    // Catches stale entries: if a listed file is renamed or removed, nothing in the loop above
    // would notice.
    for (const std::string& name : kFaultAfterFirstValue) {
        EXPECT_TRUE(seen.contains(name)) << name;
    }
    for (const auto& [name, readable] : kImplementationDefined) {
        EXPECT_TRUE(seen.contains(name)) << name;
    }
}

}  // namespace
