/*
 * Checks how ServeMux picks a handler for a target, when it redirects instead, and what it reports
 * through MayBlock and Match. Most tests register handlers that reply with their own pattern, so
 * the body of a reply shows which one ran. Requests are built in memory and passed straight to the
 * multiplexer, with no server or socket involved. Tables pair a target with the expected result,
 * and CleanPath, on which the redirects of unclean paths rest, has a table of its own.
 */
#include "platform/http/mux.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process/panic.hpp"

namespace {

namespace http = platform::http;

// Registers handlers that answer with the pattern they were registered under.
void registerNamed(http::ServeMux& mux, const std::vector<std::string>& patterns) {
    // The lambda copies the pattern, because the handler outlives both this loop and, in callers
    // that pass a braced list, the vector itself.
    for (const std::string& pattern : patterns) {
        mux.Register(pattern, [pattern](http::ResponseWriter& writer, const http::Request&) {
            writer.Write("served by " + pattern);
        });
    }
}

// Runs one GET through the multiplexer and finishes the writer, so that callers can inspect
// status, header and body of the completed reply.
http::ResponseWriter serve(const http::ServeMux& mux, const std::string& target) {
    http::ResponseWriter writer;
    mux.Serve(writer, http::Request("GET", target));
    writer.Finish();
    return writer;
}

struct RouteCase {
    std::string target;
    int status;
    std::string bodyOrLocation;  // the serving pattern's reply, or the Location of a redirect
};

TEST(ServeMux, RoutesByLongestMatchAndRedirects) {
    http::ServeMux mux;
    registerNamed(
        mux, {"/add/", "/add/special", "/add/deep/", "/tree", "/tree/", "/version/", "/api/v1/"});
    // A pattern ending in a slash covers its subtree and the longest one wins; one without a slash
    // matches only itself, so /add/special/x falls back to /add/. Matching uses the decoded path,
    // hence /add%2Fkey is served by /add/. Cleaning and the missing slash are settled in a single
    // redirect: /add/key/.. cleans to /add, which has no handler of its own, and so goes to /add/.
    // The query is carried along unchanged.
    const std::vector<RouteCase> cases = {
        {"/add/", 200, "served by /add/"},
        {"/add/key", 200, "served by /add/"},
        {"/add/key/more", 200, "served by /add/"},
        {"/add/special", 200, "served by /add/special"},
        {"/add/special/x", 200, "served by /add/"},
        {"/add/deep/x", 200, "served by /add/deep/"},
        {"/add/deep", 301, "/add/deep/"},
        {"/tree", 200, "served by /tree"},
        {"/tree/", 200, "served by /tree/"},
        {"/tree/x", 200, "served by /tree/"},
        {"/api/v1/k", 200, "served by /api/v1/"},
        {"/add", 301, "/add/"},
        {"/add?rev=1&x", 301, "/add/?rev=1&x"},
        {"/version", 301, "/version/"},
        {"/api/v1", 301, "/api/v1/"},
        {"//add/key", 301, "/add/key"},
        {"/add//key", 301, "/add/key"},
        {"/add/./key", 301, "/add/key"},
        {"/add/x/../key", 301, "/add/key"},
        {"/add/key/.", 301, "/add/key"},
        {"/add/key/..", 301, "/add/"},
        {"/../add/key", 301, "/add/key"},
        {"/add/key//", 301, "/add/key/"},
        {"/add//key?rev=2", 301, "/add/key?rev=2"},
        {"//add", 301, "/add/"},
        {"/add%2Fkey", 200, "served by /add/"},
        {"/add/a%20b", 200, "served by /add/"},
        {"/a%20b/../c%20d/", 301, "/c%20d/"},
        {"/add/%zz", 200, "served by /add/"},
    };
    for (const RouteCase& c : cases) {
        const http::ResponseWriter writer = serve(mux, c.target);
        EXPECT_EQ(writer.Status(), c.status) << c.target;
        // On a redirect the third column holds the Location, and the reply must have no body.
        if (c.status == 301) {
            EXPECT_EQ(writer.WrittenHeader().Get("Location"), c.bodyOrLocation) << c.target;
            EXPECT_EQ(writer.Body(), "") << c.target;
        } else {
            EXPECT_EQ(writer.Body(), c.bodyOrLocation) << c.target;
        }
    }
}

// Only a request the matching handler's own test names may block; a redirect, a 404 and a handler
// registered without a test never do.
TEST(ServeMux, MayBlockAsksTheTestOfTheMatchingHandler) {
    http::ServeMux mux;
    // This pattern has no blocking test, so requests for it count as not blocking even when the
    // path ends in /slow.
    registerNamed(mux, {"/plain/"});
    const auto ignore = [](http::ResponseWriter&, const http::Request&) {};
    // The test sees the path without the query, so /get/slow?rev=1 still ends in /slow.
    mux.Register("/get/", ignore,
                 [](const http::Request& r) { return r.Path().ends_with("/slow"); });
    // This longer pattern wins for /get/deep/slow, and its own test answers false although the one
    // of /get/ would answer true.
    mux.Register("/get/deep/", ignore, [](const http::Request&) { return false; });
    const struct {
        const char* target;
        bool mayBlock;
    } cases[] = {
        {"/get/slow", true},       {"/get/slow?rev=1", true}, {"/get/fast", false},
        {"/get/deep/slow", false}, {"/get//slow", false},     {"/get/./slow", false},
        {"/plain/slow", false},    {"/none/slow", false},     {"/get", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mux.MayBlock(http::Request("GET", c.target)), c.mayBlock) << c.target;
    }
    // An empty multiplexer has no handler to ask, so its answer is false too.
    EXPECT_FALSE(http::ServeMux().MayBlock(http::Request("GET", "/get/slow")));
}

// A verbatim subtree gets its paths that are not clean as they come; clean ones, and paths that
// are not clean outside it, are routed as always.
TEST(ServeMux, VerbatimSubtreeServesPathsUncleaned) {
    http::ServeMux mux;
    registerNamed(mux, {"/add/", "/v1/keys/"});
    // The handler echoes the decoded path, which shows that it arrives without being cleaned:
    // a%2F%2Fb comes through as a//b.
    mux.RegisterVerbatim(
        "/v1/",
        [](http::ResponseWriter& writer, const http::Request& request) {
            writer.Write("verbatim " + std::string(request.Path()));
        },
        [](const http::Request& r) { return r.Path().ends_with("/slow"); });
    // An unclean path below /v1/ goes to the verbatim handler even where the longer /v1/keys/
    // would match its clean form. What counts is the path as sent: /x/../v1/a starts outside the
    // subtree, so it is redirected although it cleans to a path inside.
    const std::vector<RouteCase> cases = {
        {"/v1/keys/a//b", 200, "verbatim /v1/keys/a//b"},
        {"/v1/keys/x/../y", 200, "verbatim /v1/keys/x/../y"},
        {"/v1/keys/./", 200, "verbatim /v1/keys/./"},
        {"/v1/keys/a%2F%2Fb", 200, "verbatim /v1/keys/a//b"},
        {"/v1/keys/plain", 200, "served by /v1/keys/"},
        {"/v1/txn", 200, "verbatim /v1/txn"},
        {"/v1", 301, "/v1/"},
        {"/v1/..", 200, "verbatim /v1/.."},
        {"/add//key", 301, "/add/key"},
        {"/x/../v1/a", 301, "/v1/a"},
    };
    for (const RouteCase& c : cases) {
        const http::ResponseWriter writer = serve(mux, c.target);
        EXPECT_EQ(writer.Status(), c.status) << c.target;
        if (c.status == 301) {
            EXPECT_EQ(writer.WrittenHeader().Get("Location"), c.bodyOrLocation) << c.target;
        } else {
            EXPECT_EQ(writer.Body(), c.bodyOrLocation) << c.target;
        }
    }
    // The blocking test of the verbatim handler is asked about unclean paths as well, because
    // these are served and not redirected.
    EXPECT_TRUE(mux.MayBlock(http::Request("GET", "/v1/a//slow")));
    EXPECT_FALSE(mux.MayBlock(http::Request("GET", "/v1/a//fast")));
}

TEST(ServeMux, NoMatchIsNotFound) {
    http::ServeMux mux;
    registerNamed(mux, {"/add/", "/tree"});
    // Sharing leading characters is not enough: /tre and /ad are mere beginnings of patterns, and
    // /tree/x lies below a pattern that has no trailing slash.
    for (const std::string target : {"/other/x", "/", "/tre", "/tree/x", "/ad"}) {
        const http::ResponseWriter writer = serve(mux, target);
        EXPECT_EQ(writer.Status(), 404) << target;
        EXPECT_EQ(writer.Body(), "404 page not found\n");
        EXPECT_EQ(writer.WrittenHeader().Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(writer.WrittenHeader().Get("X-Content-Type-Options"), "nosniff");
    }
    EXPECT_EQ(serve(http::ServeMux(), "/x").Status(), 404);
}

TEST(ServeMux, RootPatternCatchesEverything) {
    http::ServeMux mux;
    registerNamed(mux, {"/", "/add/"});
    // "/" is a subtree pattern like the others, only the shortest, so it takes what no longer
    // pattern claims.
    EXPECT_EQ(serve(mux, "/nothing/here").Body(), "served by /");
    EXPECT_EQ(serve(mux, "/add/k").Body(), "served by /add/");
}

TEST(ServeMux, RedirectLocationIsEscaped) {
    http::ServeMux mux;
    registerNamed(mux, {"/add/"});
    // The path decodes to one with a carriage return and line feed in it. Location must carry them
    // escaped again, or the rest would become a header line of its own. The redirect comes from
    // the double slash alone, as no pattern matches this path.
    const http::ResponseWriter writer = serve(mux, "//x%0D%0ASet-Cookie:%20a=b");
    EXPECT_EQ(writer.Status(), 301);
    EXPECT_EQ(writer.WrittenHeader().Get("Location"), "/x%0D%0ASet-Cookie:%20a=b");
}

TEST(ServeMux, RefusesEmptyDuplicateAndNilRegistrations) {
    http::ServeMux mux;
    registerNamed(mux, {"/add/"});
    const http::Handler handler = [](http::ResponseWriter&, const http::Request&) {};
    // A refused registration raises a Panic; reaching FAIL() means that it was accepted.
    try {
        mux.Register("", handler);
        FAIL() << "empty pattern accepted";
    } catch (const platform::process::Panic& e) {
        EXPECT_STREQ(e.what(), "http: invalid pattern: the pattern is empty");
    }
    try {
        mux.Register("/add/", handler);
        FAIL() << "duplicate pattern accepted";
    } catch (const platform::process::Panic& e) {
        EXPECT_STREQ(e.what(), "http: multiple registrations for /add/");
    }
    EXPECT_THROW(mux.Register("/x", http::Handler()), platform::process::Panic);
    // The refused duplicate must leave the first registration in place.
    EXPECT_EQ(serve(mux, "/add/k").Body(), "served by /add/");
}

TEST(ServeMux, MatchNamesTheServingPattern) {
    http::ServeMux mux;
    registerNamed(mux, {"/add/", "/tree"});
    EXPECT_EQ(mux.Match("/add/"), "/add/");
    EXPECT_EQ(mux.Match("/add/k"), "/add/");
    EXPECT_EQ(mux.Match("/tree"), "/tree");
    // A pattern without a trailing slash does not cover the same path with one, and no other
    // pattern applies here.
    EXPECT_EQ(mux.Match("/tree/"), std::nullopt);
}

TEST(CleanPath, Table) {
    // The result starts with a slash, and ".." at the root stays at the root. A final slash
    // survives but is not invented: /a/b/.. gives /a while /a/b/../ gives /a/. Only whole segments
    // of one or two dots are special, so "..." and "..b" are ordinary names.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "/"},
        {"/", "/"},
        {"a/b", "/a/b"},
        {"//", "/"},
        {"/a//b", "/a/b"},
        {"/a/./b", "/a/b"},
        {"/a/../b", "/b"},
        {"/..", "/"},
        {"/../..", "/"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/a/", "/a/"},
        {"/a/.", "/a"},
        {"/a/./", "/a/"},
        {"/.../", "/.../"},
        {"/a/..b", "/a/..b"},
        {"/a/b/c/../../d", "/a/d"},
        {"///a///", "/a/"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(http::CleanPath(input), expected) << input;
    }
}

}  // namespace
