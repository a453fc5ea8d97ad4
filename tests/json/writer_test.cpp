/*
 * Drives the streaming Writer call by call and compares its text byte for byte in the compact and
 * indented layouts. The caller supplies the structure: a value after each Key and an End for each
 * Begin. The writer adds commas, colons and line breaks itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace {

using platform::json::Layout;
using platform::json::Writer;

TEST(Writer, WritesRecordMembersInTheOrderGivenCompactly) {
    Writer writer;
    writer.BeginObject();
    writer.Key("status_code");
    writer.Int(201);
    writer.Key("description");
    writer.String("Operation <successfully> finished");
    writer.Key("new_revision_number");
    // The smallest 64-bit integer is built by subtraction, because 9223372036854775808 without its
    // sign does not fit a signed 64-bit literal.
    writer.Int(-9223372036854775807 - 1);
    writer.Key("list");
    writer.BeginArray();
    writer.Bool(true);
    writer.Null();
    writer.Number(0.5);
    writer.BeginObject();
    writer.EndObject();
    writer.BeginArray();
    writer.EndArray();
    writer.EndArray();
    writer.EndObject();
    EXPECT_EQ(
        writer.Text(),
        R"({"status_code":201,"description":"Operation \u003csuccessfully\u003e finished","new_revision_number":-9223372036854775808,"list":[true,null,0.5,{},[]]})");
}

TEST(Writer, IndentsWithOneTabPerLevelAndNoFinalLineFeed) {
    Writer writer(Layout::kIndented);
    writer.BeginObject();
    writer.Key("program_name");
    writer.String("tessaran");
    writer.Key("list");
    writer.BeginArray();
    writer.Int(1);
    // An empty container stays on one line as {} or [] even in the indented layout.
    writer.BeginObject();
    writer.EndObject();
    writer.EndArray();
    writer.Key("empty");
    writer.BeginArray();
    writer.EndArray();
    writer.EndObject();
    EXPECT_EQ(writer.Text(),
              "{\n\t\"program_name\": \"tessaran\",\n\t\"list\": "
              "[\n\t\t1,\n\t\t{}\n\t],\n\t\"empty\": []\n}");
}

TEST(Writer, IndentsDynamicValues) {
    const auto read = platform::json::ReadValue(R"({"b":{"c":null},"a":[true]})");
    ASSERT_FALSE(read.error);
    Writer writer(Layout::kIndented);
    // The output begins with a although the input began with b, because the tree sorts its names;
    // driven by hand, the writer keeps the order of the calls.
    writer.Write(read.value);
    EXPECT_EQ(writer.Text(), "{\n\t\"a\": [\n\t\ttrue\n\t],\n\t\"b\": {\n\t\t\"c\": null\n\t}\n}");
}

TEST(Writer, WritesTimesAndReadyEncodedValues) {
    Writer writer;
    writer.BeginArray();
    writer.Time({-3600, 388955800, 60});
    writer.Time({1518892440, 0, 0});
    // The same instant as the line before plus 0.12 seconds, shown at its own offset: 18:34 minus
    // 5:30 is 13:04.
    writer.Time({1518892440, 120000000, -330});
    // Goes in without quoting or escaping, yet the comma before it still comes from the writer.
    writer.Raw(R"({"a":1})");
    writer.EndArray();
    EXPECT_EQ(
        writer.Text(),
        R"(["1970-01-01T00:00:00.3889558+01:00","2018-02-17T18:34:00Z","2018-02-17T13:04:00.12-05:30",{"a":1}])");
}

TEST(Writer, RefusesNumbersJsonCannotHold) {
    // JSON has no literal for infinity or NaN.
    for (const double value : {std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), std::nan("")}) {
        Writer writer;
        EXPECT_THROW(writer.Number(value), std::invalid_argument);
    }
}

}  // namespace
