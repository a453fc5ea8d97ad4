#pragma once
// Composes the middleware of one route around its final handler into a single request handler.
// Chains are composed once at start-up; afterwards each request only runs the wrappers the
// middleware returned, so a composed handler serves concurrent requests without locking.
#include <functional>
#include <initializer_list>
#include <vector>

#include "platform/http/handler.hpp"

namespace functionChainBuilder {

// Writes the reply itself.
using finalHandlerAlias = platform::http::Handler;
// Returns a handler that wraps the next one and decides per request whether to pass it on.
using middlewareFuncAlias = std::function<platform::http::Handler(platform::http::Handler next)>;

class ChainContainer {
  public:
    // Appends the functions in the given order; the first registered is the outermost.
    ChainContainer& RegisterFunctions(std::initializer_list<middlewareFuncAlias> functions);
    // Replaces any final handler set before.
    ChainContainer& SetFinalHandler(finalHandlerAlias handler);

    // The middleware wrapped around the final handler, outermost first: A, B, C around F give
    // A(B(C(F))). Each middleware function is called once, here. Throws platform::process::Panic
    // when no final handler is set.
    platform::http::Handler RunChain() const;

  private:
    std::vector<middlewareFuncAlias> middleware_;
    finalHandlerAlias finalHandler_;
};

}  // namespace functionChainBuilder
