/*
 * Tests the bearer token check from the token file up to the HTTP reply. ParseTokenFile turns text
 * into entries and a list of skipped lines, AccessTokens keeps the entries and follows changes of
 * the file, and MWareCheckAccessToken uses them to pass a request on or refuse it. Log output is
 * captured from file descriptor 2, so the tests can also check what is and is not written there.
 */
#include "tessaran_utils/HttpHandlers/middlewareFunctions/accessTokens.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/process/panic.hpp"
#include "tests/logging/helpers.hpp"

namespace {

using loggingTest::CapturedFd;
using loggingTest::TempDir;
using loggingTest::WriteFile;
using middlewareFunctions::AccessTokens;
using platform::http::Request;
using platform::http::ResponseWriter;

TEST(TokenFile, TokensOptionallyReadOnlyOthersSkipped) {
    std::vector<int> skipped;
    const auto entries = middlewareFunctions::ParseTokenFile(
        "alpha\r\n# comment\n\nbeta read\ngamma write\ndelta  read\n read\nepsilon", skipped);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].line, 1);
    EXPECT_FALSE(entries[0].readOnly);
    EXPECT_EQ(entries[1].line, 4);
    EXPECT_TRUE(entries[1].readOnly);
    EXPECT_EQ(entries[2].line, 8);
    EXPECT_EQ(skipped, (std::vector<int>{5, 6, 7}));
}

struct Reply {
    int status;
    std::string body;
    std::string authenticate;
    bool passed;
};

// Runs one request through the guard around a handler that only sets passed, so a request let
// through ends with status 200 and an empty body. An empty authorization sends no header at all.
// Body and header are copied into strings because the writer ends with this function.
Reply serve(AccessTokens& tokens, bool writing, const std::string& authorization) {
    bool passed = false;
    const auto guard = middlewareFunctions::MWareCheckAccessToken(
        tokens, writing, [&passed](ResponseWriter&, const Request&) { passed = true; });
    Request request("GET", "/get/k");
    if (!authorization.empty()) {
        request.AddHeader("Authorization", authorization);
    }
    ResponseWriter writer;
    guard(writer, request);
    writer.Finish();
    return {writer.Status(), std::string(writer.Body()),
            std::string(writer.WrittenHeader().Get("WWW-Authenticate")), passed};
}

TEST(AccessTokenGuard, KnownTokensPassReadOnlyOnesOnlyOnReadingRoutes) {
    TempDir dir;
    WriteFile(dir / "tokens", "s3cret-writer\ns3cret-reader read\n");
    // Capturing starts before the tokens are loaded, so messages from loading are covered by the
    // search for secrets too.
    CapturedFd err(2);
    AccessTokens tokens(dir / "tokens");
    const std::string unauthorized =
        R"({"status_code":401,"description":"Access denied",)"
        R"("original_error_message":"Missing or unknown access token"})";
    struct Case {
        bool writing;
        std::string authorization;
        int status;
        bool passed;
    };
    // The scheme is matched without regard to case, but the token must match as a whole: one
    // character less or more gives 401. A known read-only token on a writing route gets 403
    // instead, because the caller is recognised but lacks the right.
    const Case cases[] = {
        {true, "Bearer s3cret-writer", 200, true},
        {false, "bearer s3cret-reader", 200, true},
        {true, "Bearer s3cret-reader", 403, false},
        {false, "", 401, false},
        {false, "Bearer", 401, false},
        {false, "Bearer ", 401, false},
        {false, "Basic s3cret-writer", 401, false},
        {false, "Bearer s3cret-write", 401, false},
        {false, "Bearer s3cret-writerX", 401, false},
        {false, "Bearers3cret-writer", 401, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authorization);
        const Reply reply = serve(tokens, c.writing, c.authorization);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.passed, c.passed);
        if (c.status == 401) {
            EXPECT_EQ(reply.authenticate, "Bearer");
            EXPECT_EQ(reply.body, unauthorized);
        }
    }
    const std::string log = err.Take();
    // Both tokens share this prefix, so one search covers both. The log names a token by its line
    // in the file instead.
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_NE(log.find("read-only access token (line 2)"), std::string::npos) << log;
}

TEST(AccessTokenGuard, AChangedFileIsReadAgain) {
    TempDir dir;
    WriteFile(dir / "tokens", "old\n");
    CapturedFd err(2);
    // With zero seconds here, the next Find already sees a changed file, so the test needs no
    // waiting.
    AccessTokens tokens(dir / "tokens", std::chrono::seconds(0));
    EXPECT_TRUE(tokens.Find("old"));
    WriteFile(dir / "tokens.new", "new read\n");
    // The rename swaps the complete new file in at once, so a check cannot meet a half-written
    // one.
    std::filesystem::rename(dir / "tokens.new", dir / "tokens");
    EXPECT_FALSE(tokens.Find("old"));
    // Has to be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(tokens.Find("new"));
    EXPECT_TRUE(tokens.Find("new")->readOnly);
    // A file that vanishes leaves the tokens read before in force.
    std::filesystem::remove(dir / "tokens");
    EXPECT_TRUE(tokens.Find("new"));
    EXPECT_NE(err.Take().find("the tokens read before stay in force"), std::string::npos);
}

TEST(AccessTokenGuard, ConcurrentChecksWhileTheFileChanges) {
    TempDir dir;
    WriteFile(dir / "tokens", "steady\n");
    CapturedFd err(2);
    AccessTokens tokens(dir / "tokens", std::chrono::seconds(0));
    std::atomic<bool> done = false;
    std::vector<std::thread> checkers;
    checkers.reserve(4);
    for (int t = 0; t < 4; ++t) {
        checkers.emplace_back([&] {
            while (!done.load()) {
                // The token stands in every version of the file, so a miss would mean that a check
                // saw the list while it was being replaced.
                EXPECT_TRUE(tokens.Find("steady"));
            }
        });
    }
    for (int round = 0; round < 50; ++round) {
        WriteFile(dir / "tokens.new", "steady\nround" + std::to_string(round) + "\n");
        std::filesystem::rename(dir / "tokens.new", dir / "tokens");
    }
    done.store(true);
    for (auto& checker : checkers) {
        checker.join();
    }
}

TEST(AccessTokenGuard, AnUnreadableFileStopsTheStart) {
    // At construction there are no earlier tokens to fall back on, so a file that cannot be read
    // is fatal here, unlike one that vanishes later.
    EXPECT_THROW(AccessTokens{"/nonexistent/tokens"}, platform::process::Panic);
}

}  // namespace
