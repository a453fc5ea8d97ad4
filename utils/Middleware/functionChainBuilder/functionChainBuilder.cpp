/*
 * Collects middleware and a final handler through setters that return the container for chaining,
 * then folds them into one handler in RunChain. RunChain copies the final handler and leaves the
 * container's own members as they were.
 */
#include "utils/Middleware/functionChainBuilder/functionChainBuilder.hpp"

#include <string_view>

#include "platform/process/panic.hpp"

namespace functionChainBuilder {
namespace {

constexpr std::string_view kMissingFinalHandler = "Missing Final Handler in Function Chain!";

// Wraps from the innermost middleware outwards, so the first in the list ends up outermost.
platform::http::Handler buildMiddlewareChain(const finalHandlerAlias& finalHandler,
                                             const std::vector<middlewareFuncAlias>& middleware) {
    platform::http::Handler chain = finalHandler;
    for (auto wrap = middleware.rbegin(); wrap != middleware.rend(); ++wrap) {
        // The handler built so far is moved in as the wrapper's next, and chain then takes the
        // result.
        chain = (*wrap)(std::move(chain));
    }
    return chain;
}

}  // namespace

ChainContainer& ChainContainer::RegisterFunctions(
    std::initializer_list<middlewareFuncAlias> functions) {
    middleware_.insert(middleware_.end(), functions.begin(), functions.end());
    return *this;
}

ChainContainer& ChainContainer::SetFinalHandler(finalHandlerAlias handler) {
    finalHandler_ = std::move(handler);
    return *this;
}

platform::http::Handler ChainContainer::RunChain() const {
    // Checked before any middleware function runs, so the gap shows while composing and not on a
    // request.
    if (!finalHandler_) {
        throw platform::process::Panic(std::string(kMissingFinalHandler));
    }
    if (middleware_.empty()) {
        return finalHandler_;
    }
    return buildMiddlewareChain(finalHandler_, middleware_);
}

}  // namespace functionChainBuilder
