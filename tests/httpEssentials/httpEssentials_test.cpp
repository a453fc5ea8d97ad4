/*
 * Checks the JSON success replies for adding and deleting by sending them into an in-memory
 * ResponseWriter and reading back status, body and header. The first test pins the exact bytes,
 * including field order and escaping. The second pins the order of effects: header fields must be
 * set before the send call, because the status and header are fixed there.
 */
#include "tessaran_utils/HttpHandlers/essentials/successJsonRespone.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

namespace {

using platform::http::ResponseWriter;

// An empty description selects the default text, while a revision of 0 and an empty key name are
// still written out as fields.
TEST(SuccessEnvelopes, AreWrittenByteForByteWithTheirStatus) {
    const struct {
        std::function<void(ResponseWriter&)> send;
        int status;
        std::string_view body;
    } cases[] = {
        {[](ResponseWriter& w) { httpEssentials::SendSuccessJSONAdd(w, 201, 2, ""); }, 201,
         R"({"status_code":201,"description":"Operation successfully finished","new_revision_number":2})"},
        {[](ResponseWriter& w) { httpEssentials::SendSuccessJSONAdd(w, 201, 0, "Stored"); }, 201,
         R"({"status_code":201,"description":"Stored","new_revision_number":0})"},
        {[](ResponseWriter& w) {
             httpEssentials::SendSuccessJSONDel(w, 200, "k", "All information was deleted");
         },
         200, R"({"status_code":200,"description":"All information was deleted","key_name":"k"})"},
        {[](ResponseWriter& w) { httpEssentials::SendSuccessJSONDel(w, 200, "", ""); }, 200,
         R"({"status_code":200,"description":"Operation successfully finished","key_name":""})"},
        {[](ResponseWriter& w) {
             httpEssentials::SendSuccessJSONDel(w, 200, "<a&b> \"q\"\n\xff/", "");
         },
         200,
         R"({"status_code":200,"description":"Operation successfully finished","key_name":"\u003ca\u0026b\u003e \"q\"\n\ufffd/"})"},
    };
    for (const auto& c : cases) {
        // A fresh writer for each case keeps the header count below free of fields from earlier
        // cases.
        ResponseWriter writer;
        c.send(writer);
        EXPECT_EQ(writer.Status(), c.status);
        EXPECT_EQ(writer.Body(), c.body);
        EXPECT_EQ(writer.Header().Size(), 0u) << "the caller decides the header fields";
    }
}

TEST(SuccessEnvelopes, FixTheStatusBeforeTheBodySoLaterHeadersHaveNoEffect) {
    ResponseWriter writer;
    writer.Header().Set("Content-Type", "application/json");
    httpEssentials::SendSuccessJSONAdd(writer, 201, 7, "");
    // Set after the send, so it must not show up in WrittenHeader(), which holds what went out
    // with the status.
    writer.Header().Set("X-Late", "1");
    writer.Finish();
    EXPECT_EQ(writer.Status(), 201);
    EXPECT_EQ(writer.WrittenHeader().Get("Content-Type"), "application/json");
    EXPECT_FALSE(writer.WrittenHeader().Has("X-Late"));
}

}  // namespace
