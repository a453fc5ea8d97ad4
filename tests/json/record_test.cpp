/*
 * Decodes JSON text into plain structs through lists that bind member names to fields, then
 * compares the filled fields or the exact error text. readNode parses the text into a Document and
 * passes its root to ReadRecord; the handler for the array member appends a revision per element
 * and gives it to readRevision, which opens the nested metadata record the same way. An Error is
 * an optional message, so a result that tests false means success. A failure in a nested record
 * ends the decoding and travels back up through the handlers' return values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/document.hpp"
#include "platform/json/record.hpp"

namespace {

using platform::Error;
using platform::json::Bind;
using platform::json::BindObject;
using platform::json::Document;
using platform::json::Kind;
using platform::json::Node;
using platform::json::ReadRecord;
using platform::text::Time;

// A node document as the store keeps it: revision content as canonical text, metadata and the
// revision list possibly absent.
struct Meta {
    std::string remoteAddr;
    Time createdAt;
};
struct Revision {
    // Tells an unread number apart from revision 0, which is a real revision; a null list element
    // keeps this -1.
    std::int64_t revNbr = -1;
    // Stays empty when meta_header is missing or null, which differs from metadata that is present
    // with empty fields.
    std::optional<Meta> meta;
    // Holds JSON text, not a decoded string. The default is the four characters of the literal
    // null, so the field is valid JSON even when the member is missing.
    std::string data = "null";
};
struct NodeDocument {
    std::int64_t nodeId = 0;
    std::string origKeyName;
    // Empty when data_container is missing or null, whereas an empty array gives an engaged
    // optional holding an empty vector.
    std::optional<std::vector<Revision>> revisions;
};

// The bindings refer directly to the fields of revision, so the object must not move until
// ReadRecord has returned.
[[nodiscard]] Error readRevision(Node value, Revision& revision) {
    return ReadRecord(value, {
                                 Bind("rev_nbr", revision.revNbr),
                                 {"meta_header", Kind::kObject,
                                  [&revision](Node meta) {
                                      // The optional must be engaged before the inner bindings
                                      // take references to its fields. A null meta_header does not
                                      // get this far, otherwise the optional would end up engaged.
                                      revision.meta.emplace();
                                      return ReadRecord(
                                          meta, {
                                                    Bind("remote_addr", revision.meta->remoteAddr),
                                                    Bind("created_at", revision.meta->createdAt),
                                                });
                                  }},
                                 BindObject("data", revision.data),
                             });
}

// The nodes are used only while the local document is alive; the results survive because the
// struct's strings own their text. After an error node may be partly filled, since revisions
// already appended are not taken back.
[[nodiscard]] Error readNode(std::string_view text, NodeDocument& node) {
    Document document;
    // A true Error carries a message, so this branch is the failure path and no record is read
    // from text that did not parse.
    if (Error error = document.Read(text)) {
        return error;
    }
    return ReadRecord(
        document.Root(),
        {
            Bind("node_id", node.nodeId),
            Bind("orig_key_name", node.origKeyName),
            {"data_container", Kind::kArray,
             [&node](Node list) -> Error {
                 // Starts from an empty vector even if a list was there before, and makes an empty
                 // array distinguishable from null.
                 node.revisions.emplace();
                 for (const Node element : list.Elements()) {
                     // The element is appended before it is decoded, so a null element still
                     // counts as a revision and a refused one stays behind with its defaults or
                     // partial content. The reference from emplace_back is used only within this
                     // step, because the next append may move the vector's storage.
                     if (Error error = readRevision(element, node.revisions->emplace_back())) {
                         return error;
                     }
                 }
                 return std::nullopt;
             }},
        });
}

TEST(Record, DecodesNodeDocument) {
    NodeDocument node;
    const Error error = readNode(
        R"({"node_id":14418015260210,"orig_key_name":"System_Name_0","data_container":[{"rev_nbr":0,"meta_header":{"remote_addr":"0.0.0.0:65535","created_at":"1970-01-01T00:00:00.3889558+01:00"},"data":{"system_name": "System_Name_0","system_number": 0,"system_version": 0.99999999,"system_active": true,"system_null": null}}]})",
        node);
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(node.nodeId, 14418015260210);
    EXPECT_EQ(node.origKeyName, "System_Name_0");
    ASSERT_TRUE(node.revisions);
    ASSERT_EQ(node.revisions->size(), 1u);
    const Revision& revision = node.revisions->front();
    EXPECT_EQ(revision.revNbr, 0);
    ASSERT_TRUE(revision.meta);
    EXPECT_EQ(revision.meta->remoteAddr, "0.0.0.0:65535");
    // Midnight at +01:00 is 23:00 UTC on the day before, hence -3600 seconds. The fraction
    // .3889558 becomes 388955800 nanoseconds, and the offset is kept as 60 minutes.
    EXPECT_EQ(revision.meta->createdAt, (Time{-3600, 388955800, 60}));
    // The text is canonical rather than a copy of the input: names are sorted and the spaces after
    // the colons are gone, while 0.99999999 keeps its digits.
    EXPECT_EQ(
        revision.data,
        R"({"system_active":true,"system_name":"System_Name_0","system_null":null,"system_number":0,"system_version":0.99999999})");
}

TEST(Record, MatchesCaseInsensitivelySkipsUnknownAndLastOccurrenceWins) {
    NodeDocument node;
    // NODE_ID and node_id address the same field, and the later value 2 stands. The unknown member
    // is skipped together with its contents, so the nested node_id of 9 has no effect.
    ASSERT_FALSE(readNode(
        R"({"NODE_ID":1,"other":[1,{"node_id":9}],"Orig_Key_Name":"a","node_id":2,"ORIG_KEY_NAME":"b","Data_Container":[{"REV_NBR":4}]})",
        node));
    EXPECT_EQ(node.nodeId, 2);
    EXPECT_EQ(node.origKeyName, "b");
    ASSERT_TRUE(node.revisions);
    EXPECT_EQ(node.revisions->at(0).revNbr, 4);
}

TEST(Record, PrefersTheExactNameOverACaseInsensitiveOne) {
    std::string upper;
    std::string lower;
    Document document;
    ASSERT_FALSE(document.Read(R"({"value":"exact","VALUE":"folded"})"));
    // VALUE equals neither bound name exactly, so it falls back to the case-insensitive match and
    // lands in the first binding. Without priority for exact names, value would match that binding
    // too and lower would stay empty.
    ASSERT_FALSE(ReadRecord(document.Root(), {Bind("Value", upper), Bind("value", lower)}));
    EXPECT_EQ(lower, "exact");
    EXPECT_EQ(upper, "folded");
}

TEST(Record, NullAndMissingMembersLeaveFieldsAsTheyAre) {
    NodeDocument node;
    // A value other than the default shows that null leaves the field alone instead of resetting
    // it to 0.
    node.nodeId = 5;
    ASSERT_FALSE(readNode(R"({"node_id":null,"orig_key_name":null,"data_container":null})", node));
    EXPECT_EQ(node.nodeId, 5);
    EXPECT_FALSE(node.revisions);

    NodeDocument empty;
    ASSERT_FALSE(readNode(R"({"data_container":[]})", empty));
    ASSERT_TRUE(empty.revisions);
    EXPECT_TRUE(empty.revisions->empty());

    NodeDocument bare;
    // A null element is accepted as a record without members, so the list has two entries and the
    // second keeps its defaults.
    ASSERT_FALSE(readNode(
        R"({"data_container":[{"rev_nbr":1,"meta_header":null,"data":null},null]})", bare));
    ASSERT_EQ(bare.revisions->size(), 2u);
    EXPECT_FALSE(bare.revisions->at(0).meta);
    EXPECT_EQ(bare.revisions->at(0).data, "null");
    EXPECT_EQ(bare.revisions->at(1).revNbr, -1);

    NodeDocument whole;
    // A null at the top level is likewise a record with nothing to set, not an error.
    ASSERT_FALSE(readNode("null", whole));
}

TEST(Record, RefusesValuesOfTheWrongKind) {
    // Pairs of input and complete message. A wrong member is named by its own name without the
    // path to it, while a list element or root of the wrong kind has no name and is reported as a
    // record. The last two inputs already fail in Document::Read.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"node_id":"7"})", R"(member "node_id" must be a number, not a string)"},
        {R"({"orig_key_name":5})", R"(member "orig_key_name" must be a string, not a number)"},
        {R"({"data_container":{}})", R"(member "data_container" must be an array, not an object)"},
        {R"({"data_container":[5]})", "a record must be an object, not a number"},
        {R"({"data_container":[{"data":[1]}]})",
         R"(member "data" must be an object, not an array)"},
        {R"({"data_container":[{"meta_header":true}]})",
         R"(member "meta_header" must be an object, not a boolean)"},
        {R"({"data_container":[{"meta_header":{"created_at":"yesterday"}}]})",
         R"(member "created_at" must be an RFC 3339 time)"},
        {R"({"data_container":[{"meta_header":{"created_at":1}}]})",
         R"(member "created_at" must be a string, not a number)"},
        {"[1]", "a record must be an object, not an array"},
        {"", "empty JSON input"},
        {R"({"node_id":1,)", "unexpected end of JSON input"},
    };
    for (const auto& [input, error] : cases) {
        NodeDocument node;
        const Error result = readNode(input, node);
        ASSERT_TRUE(result) << input;
        EXPECT_EQ(*result, error) << input;
    }
}

TEST(Record, IntegerFieldsNeedAnIntegralLiteralWithin64Bits) {
    const std::pair<const char*, std::optional<std::int64_t>> accepted[] = {
        {"7", 7},
        {"-7", -7},
        {"-0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& [literal, value] : accepted) {
        NodeDocument node;
        // The literal is spliced in as text so that its spelling reaches the reader; a number
        // formatted here would lose the difference between 7 and 7.0.
        const Error error = readNode(std::string(R"({"node_id":)") + literal + "}", node);
        ASSERT_FALSE(error) << literal << ": " << *error;
        EXPECT_EQ(node.nodeId, value) << literal;
    }
    // The spelling decides, not the value: 7.0, 7e0 and 1E2 are whole numbers but are refused for
    // their point or exponent. Integers one past either end of the range get a message of their
    // own.
    const std::pair<const char*, const char*> refused[] = {
        {"7.0", R"(member "node_id" must be an integer)"},
        {"7e0", R"(member "node_id" must be an integer)"},
        {"1E2", R"(member "node_id" must be an integer)"},
        {"0.5", R"(member "node_id" must be an integer)"},
        {"9223372036854775808", R"(member "node_id" is outside the 64-bit integer range)"},
        {"-9223372036854775809", R"(member "node_id" is outside the 64-bit integer range)"},
        {"100000000000000000000000", R"(member "node_id" is outside the 64-bit integer range)"},
        {R"("7")", R"(member "node_id" must be a number, not a string)"},
    };
    for (const auto& [literal, error] : refused) {
        NodeDocument node;
        const Error result = readNode(std::string(R"({"node_id":)") + literal + "}", node);
        ASSERT_TRUE(result) << literal;
        EXPECT_EQ(*result, error) << literal;
    }
}

TEST(Record, DecodesDeleteConfirmation) {
    struct DeleteConfirm {
        std::string keyName;
        // Starts as false, so a missing member does not count as confirmation.
        bool confirmDelete = false;
    };
    const auto read = [](std::string_view text, DeleteConfirm& body) -> Error {
        Document document;
        if (Error error = document.Read(text)) {
            return error;
        }
        return ReadRecord(document.Root(), {Bind("key_name", body.keyName),
                                            Bind("confirm_delete", body.confirmDelete)});
    };
    DeleteConfirm body;
    // Names match in any case here too, and the text after the closing brace is left unread
    // because reading ends with the first complete value.
    ASSERT_FALSE(read(R"({"Key_Name":"k","CONFIRM_DELETE":true} ignored)", body));
    EXPECT_EQ(body.keyName, "k");
    EXPECT_TRUE(body.confirmDelete);

    DeleteConfirm wrong;
    // The string is not converted to a boolean, even though it spells one.
    const Error error = read(R"({"key_name":"k","confirm_delete":"true"})", wrong);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, R"(member "confirm_delete" must be a boolean, not a string)");
}

}  // namespace
