/*
 * Tests the guards for method, key and query parameters and the logger that wraps a handler. Each
 * takes a handler and returns a new one, so serve can put any guard around the same final handler
 * and collect status, body, headers and log. Table-driven cases then go to expectPassed or
 * expectRefused, which compare replies and log entries word for word. The logger is tested around
 * a real guard, to show the order of their entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessaran_utils/HttpHandlers/middlewareFunctions/httpMethodCheckers.hpp"
#include "tessaran_utils/HttpHandlers/middlewareFunctions/inputOutputLogger.hpp"
#include "tessaran_utils/HttpHandlers/middlewareFunctions/urIintegrityCheck.hpp"
#include "tests/logging/helpers.hpp"

namespace {

using loggingTest::CapturedFd;
using loggingTest::ExpectedEntry;
using loggingTest::LinesWithoutTime;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::logging::Level;

// The expected log entries below spell this address out, so a change here must be made there too.
constexpr const char* kClient = "127.0.0.1:40000";
constexpr const char* kPassed = "passed";

// What one request left behind. The log holds the captured lines with their times removed, so that
// they can be compared exactly.
struct Served {
    int status;
    std::string body;
    bool headerSet;
    std::vector<std::string> log;
};

// Serves one request through the guard around a final handler that answers "passed".
Served serve(Handler (*guard)(Handler), const std::string& method, const std::string& target) {
    // The guards are plain functions, which lets the tables below hold them as function pointers.
    // The final handler writes only a body, so its status stays at the default 200.
    const Handler chain =
        guard([](ResponseWriter& writer, const Request&) { writer.Write(kPassed); });
    Request request(method, target);
    request.SetRemoteAddr(kClient);
    ResponseWriter writer;
    // Capturing starts just before the request runs, so the log holds only what the chain wrote.
    // Take must come after the chain has returned.
    CapturedFd err(2);
    chain(writer, request);
    std::vector<std::string> log = LinesWithoutTime(err.Take());
    return {writer.Status(), std::string(writer.Body()), writer.WrittenHeader().Size() != 0,
            std::move(log)};
}

// A guard that lets a request through must leave no trace: the final handler's reply arrives
// unchanged and nothing is logged.
void expectPassed(const Served& served) {
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, kPassed);
    EXPECT_TRUE(served.log.empty());
}

// A refusal is a full reply of its own and exactly one warning. Since the body must equal the
// guard's text, it also proves that the final handler did not add "passed" to it.
void expectRefused(const Served& served, int status, const std::string& body,
                   const std::string& warning) {
    EXPECT_EQ(served.status, status);
    EXPECT_EQ(served.body, body);
    EXPECT_FALSE(served.headerSet) << "guards set no header field";
    EXPECT_EQ(served.log, std::vector<std::string>{ExpectedEntry(Level::Warning, warning)});
}

TEST(MethodGuards, PassOnlyTheExactMethod) {
    // Methods are compared by exact text, so "post" is refused by the POST guard. HEAD is not
    // taken for GET either.
    const struct {
        Handler (*guard)(Handler);
        std::string allowed;
        std::string method;
    } cases[] = {
        {middlewareFunctions::MWareIfMethodPost, "POST", "POST"},
        {middlewareFunctions::MWareIfMethodPost, "POST", "GET"},
        {middlewareFunctions::MWareIfMethodPost, "POST", "post"},
        {middlewareFunctions::MWareIfMethodGet, "GET", "GET"},
        {middlewareFunctions::MWareIfMethodGet, "GET", "HEAD"},
        {middlewareFunctions::MWareIfMethodGet, "GET", "get"},
        {middlewareFunctions::MWareIfMethodDelete, "DELETE", "DELETE"},
        {middlewareFunctions::MWareIfMethodDelete, "DELETE", "PUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allowed + " guard, " + c.method);
        const Served served = serve(c.guard, c.method, "/route/");
        // The table has no column for the outcome: a case passes exactly when the method sent
        // equals the one the guard allows.
        if (c.method == c.allowed) {
            expectPassed(served);
            continue;
        }
        expectRefused(served, 405,
                      R"({"status_code":405,"description":"Access denied, wrong http method",)"
                      R"("reason":"This controller allows only method -\u003e )" +
                          c.allowed + R"("})",
                      "Request stopped - Wrong Http method -> (127.0.0.1:40000 | Received: " +
                          c.method + " | Wanted: " + c.allowed + ")");
    }
}

TEST(KeyGuard, RefusesATargetWithoutKeySegment) {
    // The key is the part after the route's slash. A plain & in it is accepted but an escaped one,
    // %26, is refused. An escaped slash does not separate segments, so /add%2Fkey has no key, and
    // the query is cut off first, so /get/?rev=1 has none either.
    const struct {
        std::string target;
        bool passes;
    } cases[] = {
        {"/add/k", true},
        {"/add/a&b", true},
        {"/get/k?rev=1", true},
        {"/add/my%20key", true},
        {"/add/", false},
        {"/add", false},
        {"/add/a%26b", false},
        {"/add/%26", false},
        {"/add%2Fkey", false},
        {"/get/?rev=1", false},
        // Absolute form, as proxies send it: the key is cut from the path, not the authority.
        {"http://127.0.0.1:8080/add/k", true},
        {"http://127.0.0.1:8080/add/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Served served = serve(middlewareFunctions::MWareCheckKeyInURL, "POST", c.target);
        if (c.passes) {
            expectPassed(served);
            continue;
        }
        expectRefused(
            served, 400,
            R"({"status_code":400,"description":"Error in Middleware","original_error_message":"Missing key name as a segment of the URL"})",
            "Request without key name received and abort from -> (127.0.0.1:40000)");
    }
}

TEST(ParameterGuard, PassesOnlyRevAndSearch) {
    // Names are checked after decoding and with regard to case, while values, repeats and missing
    // values do not matter. A semicolon separates pairs as & does, so ?rev=1;x=2 is refused for x.
    // An empty name, as in ?=5, is refused too.
    const struct {
        std::string query;
        bool passes;
        std::string name;      // the refused name as logged
        std::string jsonName;  // and as it appears in the envelope
    } cases[] = {
        {"", true, "", ""},
        {"?rev=1&search=name", true, "", ""},
        {"?rev=", true, "", ""},
        {"?rev=1&rev=2", true, "", ""},
        {"?search", true, "", ""},
        {"?%zz=1", true, "", ""},  // the query parsing drops an undecodable pair
        {"?REV=1", false, "REV", "REV"},
        {"?rev=1;x=2", false, "x", "x"},
        {"?=5", false, "", ""},
        {"?se+arch=a", false, "se arch", "se arch"},
        {"?r%3Cv=1", false, "r<v", "r\\u003cv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const Served served =
            serve(middlewareFunctions::MwareCheckParamIntegrity, "GET", "/get/k" + c.query);
        if (c.passes) {
            expectPassed(served);
            continue;
        }
        expectRefused(served, 400,
                      R"({"status_code":400,"description":"Error in Middleware",)"
                      R"("original_error_message":"This parameter is not allowed -\u003e ()" +
                          c.jsonName + ")\"}",
                      "Request aborted - unknown parameter -> (" + c.name +
                          ") was detected from -> (127.0.0.1:40000)");
    }
}

TEST(ParameterGuard, WritesOneRefusalForSeveralUnknownNames) {
    const Served served =
        serve(middlewareFunctions::MwareCheckParamIntegrity, "GET", "/get/k?b=1&rev=2&a=3");
    const std::string prefix =
        R"({"status_code":400,"description":"Error in Middleware","original_error_message":"This parameter is not allowed -\u003e )";
    EXPECT_EQ(served.status, 400);
    // Either unknown name may be the one reported, as the test fixes no order between them. What
    // counts is that the body holds a single refusal.
    EXPECT_TRUE(served.body == prefix + "(a)\"}" || served.body == prefix + "(b)\"}")
        << served.body;
    // The guard stops at the first unknown name, so a second one adds no further warning.
    EXPECT_EQ(served.log.size(), 1u);
}

TEST(InOutLogger, LogsAroundTheInnerHandlerAlsoWhenItRefuses) {
    // The logger goes outside the method guard, so its two entries enclose whatever the guard
    // logs: two lines for GET, three for POST.
    const Handler inner = middlewareFunctions::MWareIfMethodGet(
        [](ResponseWriter& writer, const Request&) { writer.Write(kPassed); });
    const Handler chain = middlewareFunctions::MWareInOutLogger(inner);
    // Taking the method as a std::string makes the comparisons with == below compare text instead
    // of pointers.
    for (const std::string method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        Request request(method, "/get/my%20key?rev=1");
        request.SetRemoteAddr(kClient);
        ResponseWriter writer;
        CapturedFd err(2);
        chain(writer, request);
        // The target is logged as it was received, with %20 left undecoded and the query kept.
        std::vector<std::string> expected{ExpectedEntry(
            Level::Info,
            "Processing order received for: (Controller and KEY -> /get/my%20key?rev=1) from -> "
            "(127.0.0.1:40000) ")};
        if (method == "POST") {
            expected.push_back(ExpectedEntry(
                Level::Warning,
                "Request stopped - Wrong Http method -> (127.0.0.1:40000 | Received: POST | "
                "Wanted: GET)"));
        }
        // The closing entry has the same wording after a refusal. Only the warning before it and
        // the status tell the two cases apart.
        expected.push_back(ExpectedEntry(
            Level::Info,
            "Processing completed successfully for -> (127.0.0.1:40000) and JOB -> (Controller "
            "and KEY -> /get/my%20key?rev=1)"));
        EXPECT_EQ(LinesWithoutTime(err.Take()), expected);
        EXPECT_EQ(writer.Status(), method == "GET" ? 200 : 405);
    }
}

}  // namespace
