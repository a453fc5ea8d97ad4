/*
 * Configures the process's one HTTP server from the settings, then starts and stops it.
 * initializeHTTPInstance collects the values in a ServerConfig and moves it into a new server,
 * which start and stop reach through httpFrontend; it must therefore run before either of them.
 * Unusable body limit or TLS settings end the start instead of being ignored.
 */
#include "tessaran/stage0_ext3.hpp"

#include <fmt/format.h>

#include "platform/http/mux.hpp"
#include "platform/logging/logging.hpp"
#include "platform/process/panic.hpp"
#include "platform/process/process.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/finalHandlers.hpp"
#include "tessaran_utils/HttpHandlers/restApi/restApi.hpp"
#include "tessaran_utils/serdeHandling/componentFactory.hpp"
#include "utils/configMap/configMap.hpp"

namespace stage0_ext3 {
namespace {

constexpr const char* kBodyLimitSetting = "http_max_body_bytes";
constexpr const char* kNegativeBodyLimit = "Cannot use a negative http_max_body_bytes -> {}";
constexpr const char* kTlsHalf =
    "tls_cert_file and tls_key_file must be set together (tls_cert_file -> ({}), tls_key_file "
    "-> ({}))";

// Both absent: plain HTTP. One without the other ends the start.
void configureTls(platform::http::ServerConfig& config) {
    config.tlsCertFile = configMap::GetStringOf("tls_cert_file");
    config.tlsKeyFile = configMap::GetStringOf("tls_key_file");
    // The two results differ only in the half-set case: a certificate without a key gives false
    // against true, while both set or both absent compare equal.
    if (config.tlsCertFile.empty() != config.tlsKeyFile.empty()) {
        const std::string message = fmt::format(kTlsHalf, config.tlsCertFile, config.tlsKeyFile);
        platform::process::WriteStderr(message + "\n");
        platform::logging::Fatal(message);
    }
}

// Absent or 0: no limit.
std::uint64_t maxBodyBytes() {
    if (configMap::GetStringOf(kBodyLimitSetting).empty()) {
        return 0;
    }
    const std::int32_t limit = configMap::GetInt32Of(kBodyLimitSetting);
    // Checked before the cast, since -1 would turn into 18446744073709551615 and act as no limit
    // at all.
    if (limit < 0) {
        throw platform::process::Panic(fmt::format(kNegativeBodyLimit, limit));
    }
    return static_cast<std::uint64_t>(limit);
}

// Besides the writes, the reads that ask a shared store wait on it: they run on the handler
// threads, and the reads the server answers from memory stay on the event loops.
bool mayBlock(const platform::http::Request& request) {
    if (platform::http::MayBlockByMethod(request)) {
        return true;
    }
    // An OPTIONS request that passes the method test stays on the event loops, whatever the test
    // of the route at its path would answer.
    return request.Method() != "OPTIONS" && platform::http::DefaultServeMux().MayBlock(request);
}

}  // namespace

// Its server pointer is null until initializeHTTPInstance has run.
httpServer httpFrontend;

// Either setting is enough: journal on with sync off already gives 64 threads.
std::size_t handlerThreads(const serdeHandling::storageOptions& options) {
    return options.journal || options.sync ? kSyncingHandlerThreads
                                           : platform::http::kDefaultHandlerThreads;
}

platform::Error httpServer::start() {
    return server->ListenAndServe();
}

// Called from the signal watcher's task while the main task is still inside start, which the close
// releases.
void httpServer::stop() {
    server->Close();
}

void initializeHTTPInstance() {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    platform::http::ServerConfig config;
    config.addr =
        configMap::GetStringOf("http_hostname") + ":" + configMap::GetStringOf("http_port");
    config.readHeaderTimeout = seconds(configMap::GetInt32Of("read_header_timeout"));
    config.readTimeout = seconds(configMap::GetInt32Of("read_timeout"));
    config.writeTimeout = seconds(configMap::GetInt32Of("write_timeout"));
    // This one is in milliseconds, unlike the three above: 30 means 30 seconds there and 30
    // milliseconds here.
    config.idleTimeout = milliseconds(configMap::GetInt32Of("tcp_idle_timeout_millsec"));
    config.threads = handlerThreads(serdeHandling::StorageOptions());
    if (serdeHandling::DatabaseStore()) {
        // Set only with a shared store; otherwise the config keeps its own default test.
        config.mayBlock = mayBlock;
    }
    config.maxBodyBytes = maxBodyBytes();
    if (config.maxBodyBytes != 0) {
        config.bodyTooLarge = finalHandlers::NewBodyTooLargeFinalHandler(config.maxBodyBytes);
        const std::string apiPath = restApi::ApiPathOf(configMap::GetStringOf("api_path"));
        if (!apiPath.empty()) {
            // The API handler wraps the plain one built above, so that one has to exist first.
            config.bodyTooLarge = restApi::NewBodyTooLargeHandler(apiPath, config.maxBodyBytes,
                                                                  std::move(config.bodyTooLarge));
        }
    }
    configureTls(config);
    // Read before the next line moves config away, after which its strings can no longer be relied
    // on.
    httpFrontend.tls = !config.tlsCertFile.empty();
    httpFrontend.server = std::make_unique<platform::http::Server>(std::move(config));
}

}  // namespace stage0_ext3
