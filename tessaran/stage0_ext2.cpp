#include "tessaran/stage0_ext2.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/mux.hpp"
#include "platform/logging/logging.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/finalHandlers.hpp"
#include "tessaran_utils/HttpHandlers/middlewareFunctions/corsCheck.hpp"
#include "tessaran_utils/HttpHandlers/middlewareFunctions/httpMethodCheckers.hpp"
#include "tessaran_utils/HttpHandlers/middlewareFunctions/inputOutputLogger.hpp"
#include "tessaran_utils/HttpHandlers/middlewareFunctions/urIintegrityCheck.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "utils/Middleware/functionChainBuilder/functionChainBuilder.hpp"
#include "utils/configMap/configMap.hpp"
#include "versionInfo/versionInfo.hpp"

namespace stage0_ext2 {
namespace {

constexpr const char* kChainBuilt = "Initialize chain container for route -> {}";
constexpr const char* kRouteSet = "Set controller into route -> {}";

struct route {
    const char* pathSetting;
    functionChainBuilder::ChainContainer chain;
};

// What the optional settings switch on for every route.
struct routeOptions {
    std::optional<middlewareFunctions::corsOrigins> cors;
    bool conditionalWrites = false;
};

routeOptions readOptions() {
    routeOptions options;
    const std::string origins = configMap::GetStringOf("cors_allow_origins");
    if (!origins.empty()) {
        options.cors = middlewareFunctions::ParseCorsOrigins(origins);
    }
    options.conditionalWrites = !configMap::GetStringOf("conditional_writes").empty() &&
                                configMap::GetBoolOf("conditional_writes");
    return options;
}

// The in/out logger, the CORS guard when origins are configured, the method guard, then the
// route's own guards around its final handler.
route makeRoute(const routeOptions& options, const char* pathSetting, const char* method,
                const functionChainBuilder::middlewareFuncAlias& methodGuard,
                std::initializer_list<functionChainBuilder::middlewareFuncAlias> guards,
                const functionChainBuilder::finalHandlerAlias& finalHandler) {
    route r{pathSetting, {}};
    r.chain.RegisterFunctions({middlewareFunctions::MWareInOutLogger});
    if (options.cors) {
        r.chain.RegisterFunctions({middlewareFunctions::MWareCorsFor(*options.cors, method)});
    }
    r.chain.RegisterFunctions({methodGuard})
        .RegisterFunctions(guards)
        .SetFinalHandler(finalHandler);
    return r;
}

std::vector<route> buildChains() {
    using namespace middlewareFunctions;
    using namespace finalHandlers;
    const routeOptions options = readOptions();
    const bool conditional = options.conditionalWrites;
    std::vector<route> routes;
    routes.push_back(makeRoute(options, "ctrl_add_path", "POST", MWareIfMethodPost,
                               {MWareCheckKeyInURL},
                               conditional ? ConditionalAddFinalHandler : AddFinalHandler));
    routes.push_back(makeRoute(options, "ctrl_get_path", "GET", MWareIfMethodGet,
                               {MWareCheckKeyInURL, MwareCheckParamIntegrity},
                               conditional ? ConditionalGetFinalHandler : GetFinalHandler));
    routes.push_back(makeRoute(options, "ctrl_del_path", "DELETE", MWareIfMethodDelete,
                               {MWareCheckKeyInURL},
                               conditional ? ConditionalDelFinalHandler : DelFinalHandler));
    routes.push_back(
        makeRoute(options, "ctrl_tree_path", "GET", MWareIfMethodGet, {}, TreeFinalHandler));
    routes.push_back(makeRoute(options, "ctrl_version_path", "GET", MWareIfMethodGet, {},
                               versionInfo::VerInfoFinalHandler));
    // Routes beyond the five are there only when their path is set.
    if (!configMap::GetStringOf("ctrl_keys_path").empty()) {
        bTreeHandling::NewBtree().EnableNameIndex();
        routes.push_back(
            makeRoute(options, "ctrl_keys_path", "GET", MWareIfMethodGet, {}, KeysFinalHandler));
    }
    if (!configMap::GetStringOf("ctrl_revisions_path").empty()) {
        routes.push_back(makeRoute(options, "ctrl_revisions_path", "GET", MWareIfMethodGet,
                                   {MWareCheckKeyInURL}, RevisionsFinalHandler));
    }
    return routes;
}

}  // namespace

void initializeMiddleware() {
    auto routes = buildChains();
    for (const auto& r : routes) {
        platform::logging::Infof(kChainBuilt, configMap::GetStringOf(r.pathSetting));
    }
    for (const auto& r : routes) {
        platform::http::DefaultServeMux().Register(configMap::GetStringOf(r.pathSetting),
                                                   r.chain.RunChain());
        platform::logging::Infof(kRouteSet, configMap::GetStringOf(r.pathSetting));
    }
}

}  // namespace stage0_ext2
