// The per-request work of the HTTP layer that does not touch a socket: deriving path and query
// from the target, routing through the multiplexer, and writing a reply.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/http/mux.hpp"
#include "platform/text/url.hpp"

namespace {

namespace http = platform::http;

// At namespace scope, so the route handler can use it without a capture.
const std::string kReply(100, 'x');

void registerRoutes(http::ServeMux& mux) {
    for (const char* pattern : {"/add/", "/get/", "/del/", "/tree/", "/version/"}) {
        // The same handler serves all five patterns, so the chosen route does not change the cost
        // of the reply.
        mux.Register(pattern, [](http::ResponseWriter& writer, const http::Request&) {
            writer.Header().Set("Content-Type", "application/json");
            writer.Write(kReply);
        });
    }
}

void BM_RouteKeyRequest(benchmark::State& state) {
    http::ServeMux mux;
    registerRoutes(mux);
    http::Request request;
    http::ResponseWriter writer;
    for (auto _ : state) {
        // Request and writer live across iterations and are emptied before reuse, so an iteration
        // starts without the previous target, headers or body. Setting the target again keeps that
        // work in the measurement.
        request.Clear();
        request.SetMethod("GET");
        request.SetTarget("/get/some%20key");
        writer.Clear();
        mux.Serve(writer, request);
        writer.Finish();
        benchmark::DoNotOptimize(writer.Body().data());
    }
}
BENCHMARK(BM_RouteKeyRequest);

void BM_RouteUncleanPathToRedirect(benchmark::State& state) {
    http::ServeMux mux;
    registerRoutes(mux);
    // The double slash and the ".." make the path unclean: "/get//a/../key" reduces to "/get/key".
    // The request is built once, so its construction is not timed.
    const http::Request request("GET", "/get//a/../key?rev=1");
    http::ResponseWriter writer;
    for (auto _ : state) {
        writer.Clear();
        mux.Serve(writer, request);
        benchmark::DoNotOptimize(writer.Status());
    }
}
BENCHMARK(BM_RouteUncleanPathToRedirect);

void BM_ParseQuery(benchmark::State& state) {
    for (auto _ : state) {
        // The query has two members, one of them with a percent escape to decode ("first%20name"
        // is "first name").
        benchmark::DoNotOptimize(platform::text::ParseQuery("rev=12&search=first%20name"));
    }
}
BENCHMARK(BM_ParseQuery);

}  // namespace

BENCHMARK_MAIN();
