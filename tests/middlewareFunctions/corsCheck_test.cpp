/*
 * Runs the CORS middleware in memory, first by itself and then in front of a guard that refuses
 * requests without credentials. A helper parses an allow-list, wraps a small inner handler, sends
 * one request through the chain and returns a snapshot of the response for the test to compare.
 * The inner handler answers POST with 201 and other methods with 405, with the body "inner" both
 * times. Status and body therefore tell whether the route, the middleware (204, empty) or the
 * guard (401, "refused") produced the reply.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tessaran_utils/HttpHandlers/middlewareFunctions/corsCheck.hpp"

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

constexpr const char* kAllowed = "http://127.0.0.1:8000";

// Both helpers fill this by position, so the field order must match their return lists; two
// swapped strings would still compile. A header the response lacks shows up as an empty string.
struct reply {
    int status;
    std::string body;
    std::string allowOrigin;
    std::vector<std::string> vary;  // copied: the writer's views end with it
    std::string allowMethods;
    std::string allowHeaders;
    std::string exposeHeaders;
};

// Sends one request through the middleware and the inner handler. An origin of nullopt sends no
// Origin field. The preflight flag adds the request-method field but leaves the method alone, so a
// caller that wants a real preflight must also pass "OPTIONS".
reply serve(const std::string& setting, const std::string& method,
            const std::optional<std::string>& origin, bool preflight) {
    const auto guard =
        middlewareFunctions::MWareCorsFor(middlewareFunctions::ParseCorsOrigins(setting), "POST");
    const auto chain = guard([](ResponseWriter& writer, const Request& request) {
        writer.WriteHeader(request.Method() == "POST" ? 201 : 405);
        writer.Write("inner");
    });
    Request request(method, "/add/k");
    if (origin) {
        request.AddHeader("Origin", *origin);
    }
    if (preflight) {
        request.AddHeader("Access-Control-Request-Method", "POST");
    }
    ResponseWriter writer;
    chain(writer, request);
    const auto& header = writer.WrittenHeader();
    const auto vary = header.Values("Vary");
    return {writer.Status(),
            std::string(writer.Body()),
            std::string(header.Get("Access-Control-Allow-Origin")),
            {vary.begin(), vary.end()},
            std::string(header.Get("Access-Control-Allow-Methods")),
            std::string(header.Get("Access-Control-Allow-Headers")),
            std::string(header.Get("Access-Control-Expose-Headers"))};
}

TEST(CorsCheck, ParsesListsAndStar) {
    // Blanks around an entry are trimmed and empty entries are dropped, so the doubled and the
    // trailing comma leave exactly two origins.
    const auto list = middlewareFunctions::ParseCorsOrigins(" http://a:1 ,, http://b:2,");
    EXPECT_FALSE(list.any);
    EXPECT_EQ(list.origins, (std::vector<std::string>{"http://a:1", "http://b:2"}));
    EXPECT_TRUE(middlewareFunctions::ParseCorsOrigins("*").any);
    // A star counts wherever it stands in the list, even after a named origin.
    EXPECT_TRUE(middlewareFunctions::ParseCorsOrigins("http://a:1, *").any);
}

TEST(CorsCheck, PreflightOfAnAllowedOriginIsAnsweredHere) {
    // The setting names two origins, yet the reply must carry just the one that asked. A 204 with
    // an empty body shows that the inner handler did not run, since it would have answered 405.
    const reply r = serve(std::string(kAllowed) + ", http://other:1", "OPTIONS", kAllowed, true);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.allowOrigin, kAllowed);
    EXPECT_EQ(r.vary, (std::vector<std::string>{"Origin"}));
    EXPECT_EQ(r.allowMethods, "POST");
    EXPECT_EQ(r.allowHeaders, "Content-Type, Authorization, If-Match, If-None-Match");
}

TEST(CorsCheck, RepliesToAllowedOriginsAreMarked) {
    const reply listed = serve(kAllowed, "POST", kAllowed, false);
    EXPECT_EQ(listed.status, 201);
    EXPECT_EQ(listed.body, "inner");
    EXPECT_EQ(listed.allowOrigin, kAllowed);
    // The reply depends on the Origin field, and Vary tells caches not to reuse it for another
    // origin.
    EXPECT_EQ(listed.vary, (std::vector<std::string>{"Origin"}));
    // Browsers hide ETag from cross-origin scripts unless it is exposed.
    EXPECT_EQ(listed.exposeHeaders, "ETag");
    // With a star the literal "*" is sent back, not the origin of the request.
    const reply star = serve("*", "POST", "http://anywhere:9", false);
    EXPECT_EQ(star.allowOrigin, "*");
}

// Requests the guard does not serve reach the route as they would without it.
TEST(CorsCheck, OtherRequestsPassUntouched) {
    struct testCase {
        const char* name;
        std::string method;
        std::optional<std::string> origin;
        bool preflight;
        int status;
    };
    // Origins are compared exactly: another port or an upper-case scheme is no match. The two
    // preflights end in 405 because they fall through to the inner handler.
    const std::vector<testCase> cases = {
        {"no origin", "POST", std::nullopt, false, 201},
        {"origin not listed", "POST", "http://127.0.0.1:8001", false, 201},
        {"origin differing in case", "POST", "HTTP://127.0.0.1:8000", false, 201},
        {"preflight of an origin not listed", "OPTIONS", "http://evil:1", true, 405},
        {"preflight without an origin", "OPTIONS", std::nullopt, true, 405},
    };
    for (const auto& c : cases) {
        const reply r = serve(kAllowed, c.method, c.origin, c.preflight);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, "inner") << c.name;
        EXPECT_EQ(r.allowOrigin, "") << c.name;
        EXPECT_TRUE(r.vary.empty()) << c.name;
    }
    // OPTIONS without Access-Control-Request-Method is no preflight, so it reaches the route and
    // gets its 405, but the reply is still marked for the allowed origin.
    const reply plainOptions = serve(kAllowed, "OPTIONS", kAllowed, false);
    EXPECT_EQ(plainOptions.status, 405);
    EXPECT_EQ(plainOptions.allowOrigin, kAllowed);
}

// A guard in front of the chain (as the access-token check is) that refuses every request
// without an Authorization field.
reply serveGuarded(const std::string& method, const std::optional<std::string>& origin,
                   bool preflight, bool credentials) {
    const auto allowed = middlewareFunctions::ParseCorsOrigins(kAllowed);
    const auto chain = middlewareFunctions::MWareCorsFor(
        allowed, "POST")([](ResponseWriter& writer, const Request& request) {
        writer.WriteHeader(request.Method() == "POST" ? 201 : 405);
        writer.Write("inner");
    });
    // A refusal returns before the chain runs, so the CORS middleware inside the chain cannot mark
    // a 401. Those marks have to come from the outer handler built below.
    const platform::http::Handler guarded = [chain](ResponseWriter& writer,
                                                    const Request& request) {
        if (!request.Header().Has("Authorization")) {
            writer.WriteHeader(401);
            writer.Write("refused");
            return;
        }
        chain(writer, request);
    };
    // Takes both the guarded handler and the bare chain. A preflight without credentials would get
    // 401 from the guarded one, so the 204 expected below depends on going around the guard.
    const auto handler = middlewareFunctions::MWareCorsBeforeGuard(allowed, guarded, chain);
    Request request(method, "/add/k");
    if (origin) {
        request.AddHeader("Origin", *origin);
    }
    if (preflight) {
        request.AddHeader("Access-Control-Request-Method", "POST");
    }
    if (credentials) {
        // The guard tests just for the presence of the field, so the value is arbitrary.
        request.AddHeader("Authorization", "Bearer t");
    }
    ResponseWriter writer;
    handler(writer, request);
    const auto& header = writer.WrittenHeader();
    const auto vary = header.Values("Vary");
    return {writer.Status(),
            std::string(writer.Body()),
            std::string(header.Get("Access-Control-Allow-Origin")),
            {vary.begin(), vary.end()},
            std::string(header.Get("Access-Control-Allow-Methods")),
            std::string(header.Get("Access-Control-Allow-Headers")),
            std::string(header.Get("Access-Control-Expose-Headers"))};
}

// Preflights carry no credentials: an allowed origin's one passes the guard; the guard's
// refusals to an allowed origin are marked, so that its page can read them.
TEST(CorsCheck, BeforeAGuard) {
    struct testCase {
        const char* name;
        std::string method;
        std::optional<std::string> origin;
        bool preflight;
        bool credentials;
        int status;
        std::string body;
        bool marked;
    };
    const std::vector<testCase> cases = {
        {"allowed preflight", "OPTIONS", kAllowed, true, false, 204, "", true},
        {"allowed request refused", "POST", kAllowed, false, false, 401, "refused", true},
        {"allowed request passed", "POST", kAllowed, false, true, 201, "inner", true},
        {"allowed plain OPTIONS refused", "OPTIONS", kAllowed, false, false, 401, "refused", true},
        {"preflight of another origin", "OPTIONS", "http://evil:1", true, false, 401, "refused",
         false},
        {"preflight without an origin", "OPTIONS", std::nullopt, true, false, 401, "refused",
         false},
        {"request without an origin", "POST", std::nullopt, false, true, 201, "inner", false},
    };
    for (const auto& c : cases) {
        const reply r = serveGuarded(c.method, c.origin, c.preflight, c.credentials);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
        EXPECT_EQ(r.allowOrigin, c.marked ? kAllowed : "") << c.name;
        // A request that passes the guard goes through the outer handler and the inner middleware,
        // yet Vary must hold a single "Origin". Comparing the whole list catches a second mark.
        EXPECT_EQ(r.vary,
                  c.marked ? std::vector<std::string>{"Origin"} : std::vector<std::string>{})
            << c.name;
        // In this table 204 comes just from an answered preflight. That reply names the allowed
        // methods and exposes nothing, while other marked replies do the reverse.
        const bool preflightAnswered = c.status == 204;
        EXPECT_EQ(r.allowMethods, preflightAnswered ? "POST" : "") << c.name;
        EXPECT_EQ(r.exposeHeaders, c.marked && !preflightAnswered ? "ETag" : "") << c.name;
    }
}

}  // namespace
