/*
 * Checks how handler errors become JSON replies and how escaping exceptions are contained.
 * IfErrBuildJSONAndOrPanic writes an envelope with status, description and error text, then
 * returns true or throws ErrorReplied, depending on the control value. Try runs a handler body,
 * logs whatever exception leaves it as a warning and writes a 500 envelope only if the writer has
 * been given nothing yet. The writer's state therefore decides whether a caught error still
 * produces a reply.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "essentials/injectJsonRespHeader.hpp"
#include "tessaran_utils/errorHandling/catcher.hpp"
#include "tessaran_utils/errorHandling/try.hpp"
#include "tests/logging/helpers.hpp"

namespace {

using essentials::Control;
using loggingTest::CapturedFd;
using loggingTest::ExpectedEntry;
using loggingTest::LinesWithoutTime;
using platform::http::ResponseWriter;
using platform::logging::Level;

TEST(IfErrBuildJSONAndOrPanic, WithoutErrorWritesNothingWhateverTheControl) {
    for (const Control control : {Control::PanicAfterReply, Control::ReturnAfterReply}) {
        ResponseWriter writer;
        // False tells the caller to carry on; status 0 and an empty body show that the writer was
        // not touched.
        EXPECT_FALSE(
            errorHandling::IfErrBuildJSONAndOrPanic(writer, std::nullopt, 400, "x", control));
        EXPECT_EQ(writer.Status(), 0);
        EXPECT_EQ(writer.Body(), "");
    }
}

TEST(IfErrBuildJSONAndOrPanic, ReturnAfterReplyWritesOneEnvelopeAndReturnsTrue) {
    const struct {
        int status;
        std::string description;
        std::string error;
        std::string body;
    } cases[] = {
        {400, "Error in Middleware", "Missing key name as a segment of the URL",
         R"({"status_code":400,"description":"Error in Middleware","original_error_message":"Missing key name as a segment of the URL"})"},
        {500, "", "disk full",
         R"({"status_code":500,"description":"No further description","original_error_message":"disk full"})"},
        {400, "a<b", "x & <y>",
         R"({"status_code":400,"description":"a\u003cb","original_error_message":"x \u0026 \u003cy\u003e"})"},
        {400, "", "",
         R"({"status_code":400,"description":"No further description","original_error_message":""})"},
    };
    for (const auto& c : cases) {
        ResponseWriter writer;
        EXPECT_TRUE(errorHandling::IfErrBuildJSONAndOrPanic(
            writer, c.error, c.status, c.description, Control::ReturnAfterReply));
        EXPECT_EQ(writer.Status(), c.status);
        EXPECT_EQ(writer.Body(), c.body);
        // The helper sets no header itself, so the JSON content type has to be put in place by the
        // caller.
        EXPECT_EQ(writer.Header().Size(), 0u);
    }
}

TEST(IfErrBuildJSONAndOrPanic, PanicAfterReplyThrowsTheErrorTextAfterTheReply) {
    ResponseWriter writer;
    // The reply has to be written before the throw, which is why status and body are checked after
    // the catch.
    try {
        errorHandling::IfErrBuildJSONAndOrPanic(writer, "It seems that the key does not exist", 400,
                                                "", Control::PanicAfterReply);
        ADD_FAILURE() << "returned instead of throwing";
    } catch (const errorHandling::ErrorReplied& replied) {
        // The exception carries the error text, not the description.
        EXPECT_STREQ(replied.what(), "It seems that the key does not exist");
    }
    EXPECT_EQ(writer.Status(), 400);
    EXPECT_EQ(
        writer.Body(),
        R"({"status_code":400,"description":"No further description","original_error_message":"It seems that the key does not exist"})");
}

TEST(Try, CatchesWhatLeavesTheBodyAndRepliesOnlyWhenNothingWasWritten) {
    const struct {
        const char* name;
        // Names the place in the log line; an empty one is logged as "Unknown Position!".
        std::string position;
        std::function<void(ResponseWriter&)> body;
        int status;
        std::string reply;
        // Expected lines on standard error, empty when the body returns normally.
        std::vector<std::string> log;
    } cases[] = {
        {"error reply with PanicAfterReply",
         "FinalHandler->AddFinalHandler()",
         [](ResponseWriter& w) {
             // Replies with 400 and throws. Try then finds a written reply and adds no second
             // envelope.
             errorHandling::IfErrBuildJSONAndOrPanic(
                 w, "bad key", 400, "Invalid character in key name", Control::PanicAfterReply);
             // Not reached; if it were, "never" would show up in the compared body.
             w.Write("never");
         },
         400,
         R"({"status_code":400,"description":"Invalid character in key name","original_error_message":"bad key"})",
         {ExpectedEntry(Level::Warning,
                        "A PANIC was recovered: Position-> FinalHandler->AddFinalHandler() | "
                        "(Orig Err Message)-> bad key")}},
        {"exception before any write",
         "FinalHandler->GetFinalHandler()",
         [](ResponseWriter&) { throw std::runtime_error("tree <gone>"); },
         500,
         R"({"status_code":500,"description":"No further description","original_error_message":"tree \u003cgone\u003e"})",
         {ExpectedEntry(Level::Warning,
                        "A PANIC was recovered: Position-> FinalHandler->GetFinalHandler() | "
                        "(Orig Err Message)-> tree <gone>")}},
        {"exception after a write",
         "FinalHandler->DelFinalHandler()",
         [](ResponseWriter& w) {
             // Writing without a status sets 200. The late exception can no longer change that, so
             // the partial body stays and the error appears only in the log.
             w.Write("partial");
             throw std::runtime_error("late");
         },
         200,
         "partial",
         {ExpectedEntry(Level::Warning,
                        "A PANIC was recovered: Position-> FinalHandler->DelFinalHandler() | "
                        "(Orig Err Message)-> late")}},
        {"exception after the status only",
         "P",
         [](ResponseWriter& w) {
             // A status alone already counts as written, so the reply stays 204 with an empty body
             // instead of turning into a 500.
             w.WriteHeader(204);
             throw std::runtime_error("late");
         },
         204,
         "",
         {ExpectedEntry(Level::Warning,
                        "A PANIC was recovered: Position-> P | (Orig Err Message)-> late")}},
        {"empty position and a foreign exception",
         "",
         [](ResponseWriter&) { throw 42; },
         500,
         R"({"status_code":500,"description":"No further description","original_error_message":"Unknown exception"})",
         {ExpectedEntry(Level::Warning,
                        "A PANIC was recovered: Position-> Unknown Position! | "
                        "(Orig Err Message)-> Unknown exception")}},
        {"normal return", "P", [](ResponseWriter& w) { w.Write("ok"); }, 200, "ok", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResponseWriter writer;
        // Captures descriptor 2, standard error, and has to exist before Try runs so that the
        // warning lands in it.
        CapturedFd err(2);
        errorHandling::Try(c.position, writer, [&] {
            // Set before the body runs, so the header is in place whether the body or Try makes
            // the first write.
            essentials::InjectJSONTypeToHeader(writer);
            c.body(writer);
        });
        // Times are stripped because they differ from run to run.
        EXPECT_EQ(LinesWithoutTime(err.Take()), c.log);
        EXPECT_EQ(writer.Status(), c.status);
        EXPECT_EQ(writer.Body(), c.reply);
        // Holds for the 500 envelopes too: an exception does not undo headers set earlier.
        EXPECT_EQ(writer.WrittenHeader().Get("Content-Type"), "application/json");
    }
}

}  // namespace
