#include "tessaran/stage0_ext2.hpp"

#include <array>

#include "platform/http/mux.hpp"
#include "platform/logging/logging.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/finalHandlers.hpp"
#include "tessaran_utils/HttpHandlers/middlewareFunctions/httpMethodCheckers.hpp"
#include "tessaran_utils/HttpHandlers/middlewareFunctions/inputOutputLogger.hpp"
#include "tessaran_utils/HttpHandlers/middlewareFunctions/urIintegrityCheck.hpp"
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

std::array<route, 5> buildChains() {
    using namespace middlewareFunctions;
    using namespace finalHandlers;
    std::array<route, 5> routes = {route{"ctrl_add_path", {}}, route{"ctrl_get_path", {}},
                                   route{"ctrl_del_path", {}}, route{"ctrl_tree_path", {}},
                                   route{"ctrl_version_path", {}}};
    routes[0]
        .chain.RegisterFunctions({MWareInOutLogger, MWareIfMethodPost, MWareCheckKeyInURL})
        .SetFinalHandler(AddFinalHandler);
    routes[1]
        .chain
        .RegisterFunctions(
            {MWareInOutLogger, MWareIfMethodGet, MWareCheckKeyInURL, MwareCheckParamIntegrity})
        .SetFinalHandler(GetFinalHandler);
    routes[2]
        .chain.RegisterFunctions({MWareInOutLogger, MWareIfMethodDelete, MWareCheckKeyInURL})
        .SetFinalHandler(DelFinalHandler);
    routes[3]
        .chain.RegisterFunctions({MWareInOutLogger, MWareIfMethodGet})
        .SetFinalHandler(TreeFinalHandler);
    routes[4]
        .chain.RegisterFunctions({MWareInOutLogger, MWareIfMethodGet})
        .SetFinalHandler(versionInfo::VerInfoFinalHandler);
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
