/*
 * Builds the route table from the settings and registers it on the process-wide multiplexer. Each
 * route starts as a path setting with a middleware chain around a final handler; the token check
 * and the request counter are wrapped around the finished chain later, at registration. Building
 * also has effects outside the table: it can switch on the tree's name index and start the change
 * feed. The settings must therefore be loaded before initializeMiddleware is called, and it has to
 * run before requests are served.
 */
#include "tessaran/stage0_ext2.hpp"

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/http/mux.hpp"
#include "platform/logging/logging.hpp"
#include "platform/process/panic.hpp"
#include "tessaran/stage0_metrics.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/finalHandlers.hpp"
#include "tessaran_utils/HttpHandlers/middlewareFunctions/accessTokens.hpp"
#include "tessaran_utils/HttpHandlers/middlewareFunctions/corsCheck.hpp"
#include "tessaran_utils/HttpHandlers/middlewareFunctions/httpMethodCheckers.hpp"
#include "tessaran_utils/HttpHandlers/middlewareFunctions/inputOutputLogger.hpp"
#include "tessaran_utils/HttpHandlers/middlewareFunctions/urIintegrityCheck.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/changeFeed/changeFeed.hpp"
#include "tessaran_utils/serdeHandling/componentFactory.hpp"
#include "utils/Middleware/functionChainBuilder/functionChainBuilder.hpp"
#include "utils/configMap/configMap.hpp"
#include "versionInfo/versionInfo.hpp"

namespace stage0_ext2 {
namespace {

constexpr const char* kChainBuilt = "Initialize chain container for route -> {}";
constexpr const char* kRouteSet = "Set controller into route -> {}";
constexpr const char* kMetricsSetting = "ctrl_metrics_path";
constexpr const char* kHealthSetting = "ctrl_health_path";
constexpr const char* kTokenFileSetting = "auth_token_file";
constexpr const char* kChangesSetting = "ctrl_changes_path";
constexpr const char* kWindowSetting = "changes_window";
constexpr const char* kStreamBufferSetting = "changes_stream_buffer_kb";
constexpr std::int32_t kDefaultWindow = 100000;
constexpr std::int32_t kDefaultStreamBufferKiB = 1024;
constexpr const char* kNotPositive = "{} must be a positive number, not {}";

// pathSetting holds the key of a setting, not the URL path itself; the path is looked up from it
// when the route is logged, counted and registered.
struct route {
    const char* pathSetting;
    functionChainBuilder::ChainContainer chain;
    // Whether a request may block its handler (see ServeMux::MayBlock); empty: never.
    platform::http::RequestTest mayBlock{};
    // Kept beside the chain because handlerOf needs the origins again, to let preflights past the
    // token check that it puts in front of the chain.
    std::optional<middlewareFunctions::corsOrigins> cors;  // when the chain has the CORS guard
};

// What the optional settings switch on for every route.
struct routeOptions {
    std::optional<middlewareFunctions::corsOrigins> cors;
    // Switches the add, get and delete routes to their conditional handlers together.
    bool conditionalWrites = false;
};

routeOptions readOptions() {
    routeOptions options;
    const std::string origins = configMap::GetStringOf("cors_allow_origins");
    if (!origins.empty()) {
        options.cors = middlewareFunctions::ParseCorsOrigins(origins);
    }
    // The emptiness test comes first so that GetBoolOf is not asked for an absent setting; absent
    // counts as false.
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
    // The empty third member leaves mayBlock unset; buildChains assigns it afterwards on the
    // routes that need it.
    route r{pathSetting, {}, {}, options.cors};
    r.chain.RegisterFunctions({middlewareFunctions::MWareInOutLogger});
    // A preflight arrives as OPTIONS, which is not the route's own method, so the CORS guard has
    // to be registered ahead of the method guard.
    if (options.cors) {
        r.chain.RegisterFunctions({middlewareFunctions::MWareCorsFor(*options.cors, method)});
    }
    r.chain.RegisterFunctions({methodGuard})
        .RegisterFunctions(guards)
        .SetFinalHandler(finalHandler);
    return r;
}

// A positive setting, or the default when it is absent.
std::size_t positiveSetting(const char* key, std::int32_t fallback) {
    // Only an absent setting takes the fallback. A present 0 or negative number raises a Panic
    // naming the key, so a wrong value is not silently replaced by the default.
    if (configMap::GetStringOf(key).empty()) {
        return static_cast<std::size_t>(fallback);
    }
    const std::int32_t value = configMap::GetInt32Of(key);
    if (value <= 0) {
        throw platform::process::Panic(fmt::format(kNotPositive, key, value));
    }
    return static_cast<std::size_t>(value);
}

changeFeed::feedSettings feedSettings() {
    changeFeed::feedSettings settings;
    settings.window = positiveSetting(kWindowSetting, kDefaultWindow);
    // The setting is in KiB and the feed takes bytes: the default 1024 becomes 1048576. The
    // product is formed in std::size_t because 2097152 KiB would already overflow 32-bit signed
    // arithmetic.
    settings.streamBufferBytes =
        positiveSetting(kStreamBufferSetting, kDefaultStreamBufferKiB) * std::size_t{1024};
    return settings;
}

// Builds the five standard routes, then the optional ones that share their CORS and method guards.
// The vector's order is also the order of logging and registration.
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
    // back() is the get route just added, so this line must stay directly behind its push_back;
    // the same holds for the revisions route below.
    routes.back().mayBlock = GetAsksStore;
    routes.push_back(makeRoute(options, "ctrl_del_path", "DELETE", MWareIfMethodDelete,
                               {MWareCheckKeyInURL},
                               conditional ? ConditionalDelFinalHandler : DelFinalHandler));
    routes.push_back(
        makeRoute(options, "ctrl_tree_path", "GET", MWareIfMethodGet, {}, TreeFinalHandler));
    routes.push_back(makeRoute(options, "ctrl_version_path", "GET", MWareIfMethodGet, {},
                               versionInfo::VerInfoFinalHandler));
    // Routes beyond the five are there only when their path is set.
    if (!configMap::GetStringOf("ctrl_keys_path").empty()) {
        // The keys route is what turns the name index on here; without its path this code leaves
        // the index off.
        bTreeHandling::NewBtree().EnableNameIndex();
        routes.push_back(
            makeRoute(options, "ctrl_keys_path", "GET", MWareIfMethodGet, {}, KeysFinalHandler));
    }
    if (!configMap::GetStringOf(kChangesSetting).empty()) {
        // The feed is started before its route exists, so no request can reach the changes handler
        // ahead of it. Its two settings are read only in this branch, so a bad changes_window
        // raises only when the changes path is set.
        changeFeed::StartProcessFeed(feedSettings(), serdeHandling::DatabaseStore());
        routes.push_back(
            makeRoute(options, kChangesSetting, "GET", MWareIfMethodGet, {}, ChangesFinalHandler));
    }
    if (!configMap::GetStringOf("ctrl_revisions_path").empty()) {
        routes.push_back(makeRoute(options, "ctrl_revisions_path", "GET", MWareIfMethodGet,
                                   {MWareCheckKeyInURL}, RevisionsFinalHandler));
        routes.back().mayBlock = RevisionsAsksStore;
    }
    return routes;
}

bool metricsEnabled() {
    return !configMap::GetStringOf(kMetricsSetting).empty();
}

// Read once at start-up; the guard re-reads the file when it changes.
middlewareFunctions::AccessTokens* accessTokens() {
    // The static makes every call return the same object, so the guarded routes share one set of
    // tokens. It is never deleted, which lets guards refer to it until the process ends. A null
    // pointer means that no token file is set and no token is asked for.
    static middlewareFunctions::AccessTokens* const tokens =
        configMap::GetStringOf(kTokenFileSetting).empty()
            ? nullptr
            : new middlewareFunctions::AccessTokens(configMap::GetStringOf(kTokenFileSetting));
    return tokens;
}

// Compares setting keys, so renaming a path in the configuration does not change which routes
// count as writing. Another route that writes has to be added here.
bool isWritingRoute(std::string_view pathSetting) {
    return pathSetting == "ctrl_add_path" || pathSetting == "ctrl_del_path";
}

// With access tokens, every route but health asks for one (an allowed origin's preflight
// excepted, as browsers send it without credentials); with metrics on, every route's requests
// are counted under its path.
platform::http::Handler handlerOf(const route& r) {
    platform::http::Handler handler = r.chain.RunChain();
    if (accessTokens() != nullptr && std::string_view(r.pathSetting) != kHealthSetting) {
        // The guard gets a copy of the handler, because the unguarded one may still be moved into
        // the CORS wrapper below for preflights.
        auto checked = middlewareFunctions::MWareCheckAccessToken(
            *accessTokens(), isWritingRoute(r.pathSetting), handler);
        handler = r.cors ? middlewareFunctions::MWareCorsBeforeGuard(*r.cors, std::move(checked),
                                                                     std::move(handler))
                         : std::move(checked);
    }
    if (!metricsEnabled()) {
        return handler;
    }
    // The counter is the outermost layer, so requests refused by the token check are counted as
    // well.
    return stage0_metrics::countedRoute(configMap::GetStringOf(r.pathSetting), std::move(handler));
}

// The routes of the operations settings, each built only when its path is set.
std::vector<route> buildOptionalChains() {
    using namespace middlewareFunctions;
    std::vector<route> routes;
    if (!configMap::GetStringOf(kHealthSetting).empty()) {
        // The nullopt keeps these routes without CORS even when origins are configured. The
        // reference is used up before the next emplace_back, which may move the elements and leave
        // it dangling.
        route& health = routes.emplace_back(route{kHealthSetting, {}, {}, std::nullopt});
        health.chain.RegisterFunctions({MWareInOutLogger, MWareIfMethodGet})
            .SetFinalHandler(finalHandlers::HealthFinalHandler);
    }
    if (metricsEnabled()) {
        route& metrics = routes.emplace_back(route{kMetricsSetting, {}, {}, std::nullopt});
        metrics.chain.RegisterFunctions({MWareInOutLogger, MWareIfMethodGet})
            .SetFinalHandler(finalHandlers::MetricsFinalHandler);
    }
    return routes;
}

}  // namespace

// Both builders finish before anything is registered, so a setting that raises while the chains
// are built leaves the multiplexer untouched.
void initializeMiddleware() {
    const auto specified = buildChains();
    const auto optional = buildOptionalChains();
    // Holds pointers into the two vectors above, which must neither grow nor go away while the
    // loops below run.
    std::vector<const route*> routes;
    routes.reserve(specified.size() + optional.size());
    for (const auto& r : specified) {
        routes.push_back(&r);
    }
    for (const auto& r : optional) {
        routes.push_back(&r);
    }
    if (metricsEnabled()) {
        stage0_metrics::registerCollectors();
    }
    for (const route* r : routes) {
        platform::logging::Infof(kChainBuilt, configMap::GetStringOf(r->pathSetting));
    }
    for (const route* r : routes) {
        // mayBlock is handed over separately, as the multiplexer gets a plain handler that no
        // longer shows which route it came from.
        platform::http::DefaultServeMux().Register(configMap::GetStringOf(r->pathSetting),
                                                   handlerOf(*r), r->mayBlock);
        platform::logging::Infof(kRouteSet, configMap::GetStringOf(r->pathSetting));
    }
}

}  // namespace stage0_ext2
