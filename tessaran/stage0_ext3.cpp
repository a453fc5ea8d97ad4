#include "tessaran/stage0_ext3.hpp"

#include "utils/configMap/configMap.hpp"

namespace stage0_ext3 {

httpServer httpFrontend;

platform::Error httpServer::start() {
    return server->ListenAndServe();
}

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
    config.idleTimeout = milliseconds(configMap::GetInt32Of("tcp_idle_timeout_millsec"));
    httpFrontend.server = std::make_unique<platform::http::Server>(std::move(config));
}

}  // namespace stage0_ext3
