/*
 * Checks the in-memory JSON tree: reading text into a Value, building objects and arrays by hand,
 * and writing them back. Objects keep their members in name order, so the output does not depend
 * on the order of insertion.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/json/canonical.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"

namespace {

using platform::json::Array;
using platform::json::Kind;
using platform::json::Object;
using platform::json::ReadValue;
using platform::json::Value;

std::string compact(const Value& value) {
    platform::json::Writer writer;
    writer.Write(value);
    return writer.Release();
}

TEST(Value, ReadsEveryKindWithObjectsInNameOrder) {
    const auto read = ReadValue(R"({"b":[1,"x",null,true],"a":2.5,"b":[false]} rest)");
    ASSERT_FALSE(read.error) << *read.error;
    // The object is 43 characters long; the expected 44 also counts the space before the trailing
    // word.
    EXPECT_EQ(read.consumed, 44u);
    const Object& object = read.value.AsObject();
    ASSERT_EQ(object.Size(), 2u);
    EXPECT_EQ(object.begin()->name, "a");
    EXPECT_EQ(object.Find("a")->AsNumber(), 2.5);
    const Array& list = object.Find("b")->AsArray();
    // The later b replaces the earlier one as a whole, so one element is left, not a merged list.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Type(), Kind::kBool);
    EXPECT_FALSE(list[0].AsBool());
    EXPECT_EQ(object.Find("c"), nullptr);
}

TEST(Value, WritesTheSameBytesAsCanonicalise) {
    const std::string input =
        R"({"z":{"y":[1e21,-0,0.1,"<\u2028>"],"x":{}},"a":[[]],"m":null,"é":"\ud800"})";
    const auto read = ReadValue(input);
    ASSERT_FALSE(read.error) << *read.error;
    EXPECT_EQ(compact(read.value), platform::json::Canonicalise(input).bytes);
}

TEST(Value, SetKeepsNameOrderAndReplacesAMemberOfTheSameName) {
    Object object;
    object.Set("b", Value(1));
    object.Set("a", Value("text"));
    object.Set("b", Value(nullptr));
    Array list;
    list.emplace_back(true);
    list.emplace_back(2.5);
    object.Set("c", Value(std::move(list)));
    EXPECT_EQ(compact(Value(std::move(object))), R"({"a":"text","b":null,"c":[true,2.5]})");
}

TEST(Value, MillionLevelsDestroyWithoutRecursion) {
    Value value;
    // Wraps the value in an array a million times and, on even levels, in an object as well, which
    // makes 500000 objects. Moving the value inwards avoids copying the growing tree.
    for (int level = 0; level < 1000000; ++level) {
        Array wrapper;
        wrapper.push_back(std::move(value));
        if (level % 2 == 0) {
            Object object;
            object.Set("k", Value(std::move(wrapper)));
            value = Value(std::move(object));
            continue;
        }
        value = Value(std::move(wrapper));
    }
    // An array adds 2 characters, an object with the name k adds 6, and the innermost null adds 4:
    // 5000004 in total. A destructor that recursed per level could exhaust the stack when value
    // goes out of scope.
    EXPECT_EQ(compact(value).size(), 1000000u * 2 + 500000u * 6 + 4);
}

}  // namespace
