/*
 * Tests how ChainContainer turns a list of middleware and one final handler into a single request
 * handler. The helpers write to a shared trace, one entry when a middleware is applied and others
 * as a request passes in and out, so the order of building and of serving can be compared as plain
 * lists. The trace is cleared between the two phases where serving alone is of interest.
 */
#include "utils/Middleware/functionChainBuilder/functionChainBuilder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process/panic.hpp"

namespace {

using functionChainBuilder::ChainContainer;
using functionChainBuilder::finalHandlerAlias;
using functionChainBuilder::middlewareFuncAlias;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using Trace = std::vector<std::string>;

// A middleware that records when it is built and what its wrapper does per request.
middlewareFuncAlias traced(const std::string& name, Trace& trace, bool passOn = true) {
    // Holds the trace by reference, so the trace has to outlive the container and the chains built
    // from it; the name is copied.
    return [name, &trace, passOn](Handler next) -> Handler {
        trace.push_back("build " + name);
        // The wrapper owns the next handler, which keeps the inner part of the chain alive as long
        // as the outer.
        return [name, &trace, passOn, next = std::move(next)](ResponseWriter& writer,
                                                              const Request& request) {
            if (!passOn) {
                trace.push_back(name + " stops");
                return;
            }
            trace.push_back(name + " in");
            next(writer, request);
            trace.push_back(name + " out");
        };
    };
}

finalHandlerAlias tracedFinal(const std::string& name, Trace& trace) {
    return [name, &trace](ResponseWriter&, const Request&) { trace.push_back(name); };
}

void serve(const Handler& handler) {
    ResponseWriter writer;
    handler(writer, Request("GET", "/route/key"));
}

TEST(RunChain, WrapsOutermostFirstWhetherRegisteredAtOnceOrInParts) {
    Trace trace;
    ChainContainer atOnce;
    atOnce.RegisterFunctions({traced("A", trace), traced("B", trace), traced("C", trace)})
        .SetFinalHandler(tracedFinal("F", trace));
    ChainContainer inParts;
    inParts.RegisterFunctions({traced("A", trace)})
        .RegisterFunctions({traced("B", trace), traced("C", trace)})
        .SetFinalHandler(tracedFinal("F", trace));

    for (ChainContainer* container : {&atOnce, &inParts}) {
        trace.clear();
        const Handler chain = container->RunChain();
        // The chain is built from the inside out, because each middleware needs the finished next
        // handler: C wraps F, B wraps C, A wraps B. A request then meets A first.
        EXPECT_EQ(trace, (Trace{"build C", "build B", "build A"}));
        trace.clear();
        serve(chain);
        serve(chain);
        const Trace once{"A in", "B in", "C in", "F", "C out", "B out", "A out"};
        Trace twice = once;
        twice.insert(twice.end(), once.begin(), once.end());
        EXPECT_EQ(trace, twice) << "middleware must not be built again per request";
    }
}

TEST(RunChain, WithoutMiddlewareServesTheFinalHandlerDirectly) {
    Trace trace;
    ChainContainer container;
    container.SetFinalHandler(tracedFinal("F", trace));
    serve(container.RunChain());
    EXPECT_EQ(trace, Trace{"F"});
}

TEST(RunChain, AWrapperThatDoesNotPassOnStopsTheRequest) {
    Trace trace;
    ChainContainer container;
    container.RegisterFunctions({traced("A", trace), traced("B", trace, false), traced("C", trace)})
        .SetFinalHandler(tracedFinal("F", trace));
    const Handler chain = container.RunChain();
    trace.clear();
    serve(chain);
    // C and F leave no entry, yet "A out" does appear: B returns normally, so control goes back
    // through A.
    EXPECT_EQ(trace, (Trace{"A in", "B stops", "A out"}));
}

TEST(RunChain, RefusesAChainWithoutFinalHandler) {
    Trace trace;
    ChainContainer bare;
    ChainContainer withMiddleware;
    withMiddleware.RegisterFunctions({traced("A", trace)});
    for (const ChainContainer* container : {&bare, &withMiddleware}) {
        try {
            container->RunChain();
            ADD_FAILURE() << "RunChain built a chain without final handler";
        } catch (const platform::process::Panic& panic) {
            EXPECT_STREQ(panic.what(), "Missing Final Handler in Function Chain!");
        }
    }
    // The missing handler has to be noticed before any middleware is applied, otherwise "build A"
    // would be in the trace.
    EXPECT_TRUE(trace.empty());
}

TEST(RunChain, KeepsTheLastFinalHandlerAndIgnoresLaterChanges) {
    Trace trace;
    ChainContainer container;
    container.RegisterFunctions({traced("A", trace)})
        .SetFinalHandler(tracedFinal("first", trace))
        .SetFinalHandler(tracedFinal("second", trace));
    const Handler chain = container.RunChain();

    // These changes come after RunChain, so the chain already built must still run only A and
    // second.
    container.RegisterFunctions({traced("B", trace)}).SetFinalHandler(tracedFinal("third", trace));
    trace.clear();
    serve(chain);
    EXPECT_EQ(trace, (Trace{"A in", "second", "A out"}));
}

}  // namespace
