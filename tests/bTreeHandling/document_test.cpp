/*
 * Pins down the JSON form of a node: the bytes in its file, the canonical form its contents take,
 * and which documents can be read back. The tests on the fixture insert through a tree and compare
 * the node's file or the revision looked up afterwards. The others need no tree: they decode text
 * with CreateContainerFromSource and mostly compare it after encoding it again. A document that
 * cannot be decoded ends in a Panic, whose text is compared as well.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/process/panic.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tests/bTreeHandling/treeTest.hpp"

namespace {

using bTreeHandling::CreateContainerFromSource;
using treeTest::Key;
using treeTest::Revision;

// Start of the Panic's text; the decoder's own reason follows directly after the trailing space.
const std::string kManipulated =
    "Apparently, manipulations have been made to a file. Abort (OrigMsg)-> ";

std::string marshal(const bTreeHandling::nodeContainer& node) {
    return static_cast<const serdeHandling::IHandelSerialization&>(node).Marshal();
}

// The result equals the input only if that was already in canonical form; otherwise it shows what
// decoding and encoding made of it.
std::string roundTrip(const std::string& document) {
    return marshal(*CreateContainerFromSource(document));
}

class DocumentTest : public storeTest::StoreDirTest {
  protected:
    bTreeHandling::btree tree_;
};

TEST_F(DocumentTest, TheNodeFileIsTheCompactDocumentByteForByte) {
    const std::string name = "k<\"y\">";
    const auto key = Key(name);
    // The members are out of order and come back sorted, at both levels. "big" is 2^53 + 1, which
    // a double cannot hold, so it is expected as 9007199254740992. Numbers take their shortest
    // form: 2.50 becomes 2.5, 1.0 becomes 1 and -0.0 becomes -0.
    const std::string body =
        R"({"z":null,"b":1,"a":2.50,"big":9007199254740993,"s":"<&>\"\\\u2028\n/é",)"
        R"("nested":{"y":[1.0,1e20,1e21,1.5e-7,-0.0],"x":{}},"arr":[]})";
    ASSERT_FALSE(tree_.Insert(key, Revision(body, "[::1]:8080")).second);
    ASSERT_FALSE(tree_.Insert(key, Revision("null", "10.0.0.1:1")).second);

    const std::string expected =
        "{\"node_id\":" + std::to_string(key.GetNodeID()) +
        R"json(,"orig_key_name":"k\u003c\"y\"\u003e","data_container":[)json"
        R"json({"rev_nbr":0,"meta_header":{"remote_addr":"[::1]:8080",)json"
        R"json("created_at":"1970-01-01T01:00:00.3889558+01:00"},)json"
        R"json("data":{"a":2.5,"arr":[],"b":1,"big":9007199254740992,)json"
        R"json("nested":{"x":{},"y":[1,100000000000000000000,1e+21,1.5e-7,-0]},)json"
        R"json("s":"\u003c\u0026\u003e\"\\\u2028\n/é","z":null}},)json"
        R"json({"rev_nbr":1,"meta_header":{"remote_addr":"10.0.0.1:1",)json"
        R"json("created_at":"1970-01-01T01:00:00.3889558+01:00"},"data":null}]})json";
    const std::string file = readFile(pathOf(key.GetNodeID()));
    EXPECT_EQ(file, expected);
    // The file's form is stable: reading a node and encoding it again changes no byte, including
    // the time and the escapes.
    EXPECT_EQ(roundTrip(file), file);
    // Get returns the node interface, while Marshal is called through the serialization interface.
    // The cast yields null if the node does not implement both, hence the assertion before its
    // use.
    const auto* node = dynamic_cast<const serdeHandling::IHandelSerialization*>(tree_.Get(key));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->Marshal(), file);
}

TEST_F(DocumentTest, ContentIsStoredInItsCanonicalForm) {
    struct Case {
        std::string body;
        std::string stored;
    };
    // The cases 1e20 and 1e21 lie on either side of the change to exponent form. Of a member that
    // occurs twice, the last value stays.
    const std::vector<Case> cases = {
        {R"({"n":9007199254740993})", R"({"n":9007199254740992})"},
        {R"({"n":2.50})", R"({"n":2.5})"},
        {R"({"n":1.0})", R"({"n":1})"},
        {R"({"n":42})", R"({"n":42})"},
        {R"({"n":1e20})", R"({"n":100000000000000000000})"},
        {R"({"n":1e21})", R"({"n":1e+21})"},
        {R"({"b":1,"a":{"d":1,"c":2}})", R"({"a":{"c":2,"d":1},"b":1})"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {"{}", "{}"},
        {"null", "null"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(tree_.Insert(Key("abc"), Revision(c.body)).second);
        // All cases append to the same key, so the lookup without a number returns the revision
        // inserted just above.
        const auto [model, error] = tree_.Get(Key("abc"))->GetModelOrDefault(std::nullopt);
        ASSERT_FALSE(error);
        EXPECT_EQ(model.Data(), c.stored) << c.body;
    }
}

TEST(CreateContainerFromSource, MatchesNamesWithoutCaseAndSkipsUnknownMembers) {
    // Unknown members are placed at the top level, with nested values, and in the header, so
    // skipping has to work in both. The text after the closing brace must not make decoding fail.
    const std::string document =
        R"({"NODE_ID":7,"Orig_Key_Name":"n","extra":[1,{"x":2}],"Data_Container":[{"REV_NBR":4,)"
        R"("Meta_Header":{"Remote_Addr":"a","CREATED_AT":"2020-02-03T04:05:06Z","x":1},)"
        R"("DATA":{"b":1,"a":2}}]} trailing bytes are not read)";
    const auto node = CreateContainerFromSource(document);
    EXPECT_EQ(node->GetID(), 7);
    EXPECT_EQ(node->GetOrigKeyName(), "n");
    EXPECT_EQ(marshal(*node),
              R"({"node_id":7,"orig_key_name":"n","data_container":[{"rev_nbr":4,"meta_header":)"
              R"({"remote_addr":"a","created_at":"2020-02-03T04:05:06Z"},"data":{"a":2,"b":1}}]})");
    // Lookups go by position, not by the stored number.
    EXPECT_EQ(node->GetModelOrDefault(0).first.RevNbr(), 4);
    // There is one revision, at position 0, so position 4 is past the end although 4 is its stored
    // number.
    EXPECT_TRUE(node->GetModelOrDefault(4).second);
}

TEST(CreateContainerFromSource, TimesAreWrittenBackWithTheirOffset) {
    struct Case {
        std::string read;
        std::string written;
    };
    // The offset is kept and not converted to UTC, and fractions lose their trailing zeros: .120
    // becomes .12 and .000 disappears. A zero offset is written as Z, and lower-case t and z are
    // accepted.
    const std::vector<Case> cases = {
        {"1970-01-01T00:00:00.3889558+01:00", "1970-01-01T00:00:00.3889558+01:00"},
        {"2020-02-03T04:05:06.120-05:30", "2020-02-03T04:05:06.12-05:30"},
        {"2020-02-03T04:05:06.123456789Z", "2020-02-03T04:05:06.123456789Z"},
        {"2020-02-03T04:05:06+00:00", "2020-02-03T04:05:06Z"},
        {"2020-02-03t04:05:06.000z", "2020-02-03T04:05:06Z"},
    };
    for (const auto& c : cases) {
        const std::string document =
            R"({"node_id":1,"orig_key_name":"t","data_container":[{"rev_nbr":0,"meta_header":)"
            R"({"remote_addr":"a","created_at":")" +
            c.read + R"("},"data":{}}]})";
        const std::string expected =
            R"({"node_id":1,"orig_key_name":"t","data_container":[{"rev_nbr":0,"meta_header":)"
            R"({"remote_addr":"a","created_at":")" +
            c.written + R"("},"data":{}}]})";
        EXPECT_EQ(roundTrip(document), expected) << c.read;
    }
}

TEST(CreateContainerFromSource, NullAndMissingMembersLeaveTheirFieldsEmpty) {
    struct Case {
        std::string read;
        std::string written;
    };
    const std::string empty = R"({"node_id":0,"orig_key_name":"","data_container":null})";
    // A missing or null container is written as null, but an empty array stays an empty array. The
    // header makes the same distinction: null stays null, while {} becomes a header with an empty
    // address and the start of 1970 as its time.
    const std::vector<Case> cases = {
        {"{}", empty},
        {"null", empty},
        {R"({"node_id":null,"orig_key_name":null,"data_container":null})", empty},
        {R"({"node_id":3,"data_container":[]})",
         R"({"node_id":3,"orig_key_name":"","data_container":[]})"},
        {R"({"data_container":[{}]})",
         R"({"node_id":0,"orig_key_name":"","data_container":[{"rev_nbr":0,"meta_header":null,)"
         R"("data":null}]})"},
        {R"({"data_container":[{"rev_nbr":null,"meta_header":null,"data":null}]})",
         R"({"node_id":0,"orig_key_name":"","data_container":[{"rev_nbr":0,"meta_header":null,)"
         R"("data":null}]})"},
        {R"({"data_container":[{"meta_header":{}}]})",
         R"({"node_id":0,"orig_key_name":"","data_container":[{"rev_nbr":0,"meta_header":)"
         R"({"remote_addr":"","created_at":"1970-01-01T00:00:00Z"},"data":null}]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(roundTrip(c.read), c.written) << c.read;
    }
    // A node read without a container counts as cleared, so its lookup reports deleted contents
    // and not an unknown revision.
    const auto absent = CreateContainerFromSource(R"({"node_id":3,"orig_key_name":"x"})");
    const auto error = absent->GetModelOrDefault(std::nullopt).second;
    ASSERT_TRUE(error);
    EXPECT_EQ(*error,
              "The container with the name \"x\" existed once, but its contents were deleted");
}

TEST(CreateContainerFromSource, RefusesDocumentsThatCannotBeDecoded) {
    struct Case {
        std::string document;
        std::string decoderText;  // empty: only the prefix is checked
    };
    // Integers are judged by how they are written: 7.0 and 7e0 are refused although their value is
    // whole. 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. Null is
    // refused as an element of the container, though it is accepted for the container itself.
    const std::vector<Case> cases = {
        {"", ""},
        {"{\"node_id\":", ""},
        {"{\"node_id\" 1}", ""},
        {"[]", "a record must be an object, not an array"},
        {R"({"node_id":7.0})", "member \"node_id\" must be an integer"},
        {R"({"node_id":7e0})", "member \"node_id\" must be an integer"},
        {R"({"node_id":"7"})", "member \"node_id\" must be a number, not a string"},
        {R"({"node_id":9223372036854775808})",
         "member \"node_id\" is outside the 64-bit integer range"},
        {R"({"orig_key_name":1})", "member \"orig_key_name\" must be a string, not a number"},
        {R"({"data_container":{}})", "member \"data_container\" must be an array, not an object"},
        {R"({"data_container":[5]})", "a record must be an object, not a number"},
        {R"({"data_container":[{},null]})",
         "member \"data_container\" must hold objects, not null"},
        {R"({"data_container":[{"rev_nbr":1.5}]})", "member \"rev_nbr\" must be an integer"},
        {R"({"data_container":[{"meta_header":"x"}]})",
         "member \"meta_header\" must be an object, not a string"},
        {R"({"data_container":[{"meta_header":{"created_at":"yesterday"}}]})",
         "member \"created_at\" must be an RFC 3339 time"},
        {R"({"data_container":[{"meta_header":{"remote_addr":false}}]})",
         "member \"remote_addr\" must be a string, not a boolean"},
        {R"({"data_container":[{"data":[1]}]})", "member \"data\" must be an object, not an array"},
        {R"({"data_container":[{"data":"{}"}]})",
         "member \"data\" must be an object, not a string"},
    };
    for (const auto& c : cases) {
        try {
            CreateContainerFromSource(c.document);
            // Reached only if the call above returned, that is, if the document was accepted.
            ADD_FAILURE() << "accepted: " << c.document;
        } catch (const platform::process::Panic& panic) {
            const std::string text = panic.what();
            ASSERT_EQ(text.rfind(kManipulated, 0), 0u) << text;
            if (c.decoderText.empty()) {
                // For text that is not valid JSON the exact wording is left open; some reason must
                // still follow the prefix.
                EXPECT_GT(text.size(), kManipulated.size()) << c.document;
            } else {
                EXPECT_EQ(text, kManipulated + c.decoderText) << c.document;
            }
        }
    }
}

}  // namespace
