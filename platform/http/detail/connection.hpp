#pragma once
// Internal to platform/http: one accepted connection, from its first byte to its close, and
// the registry through which the server closes every open connection at once.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/http/handler.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace platform::http::detail {

// Every handler of a connection runs on its own strand, so a connection is never served by two
// threads at once while the pool serves many connections side by side.
using ConnectionExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
using ConnectionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, ConnectionExecutor>;

// The time-outs after their fallbacks; zero means no limit.
struct ConnectionSettings {
    const Handler* handler = nullptr;
    // Requests whose handler may block run on blockingContext instead of the connection's loop.
    std::function<bool(const Request&)> mayBlock{};
    boost::asio::io_context* blockingContext = nullptr;
    std::chrono::steady_clock::duration headerTimeout{};
    std::chrono::steady_clock::duration readTimeout{};
    std::chrono::steady_clock::duration writeTimeout{};
    std::chrono::steady_clock::duration idleTimeout{};
    std::uint64_t maxBodyBytes = 0;         // 0: no limit
    const Handler* bodyTooLarge = nullptr;  // writes the refusal; plain 413 when absent
};

// The open connections of one part of the pool, by their socket descriptors.
class ConnectionRegistry {
  public:
    ConnectionRegistry() = default;
    // Ends the process when a connection is still registered: it would leave a registry
    // that is gone.
    ~ConnectionRegistry();
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    // False when the registry was shut already; the connection must close then.
    bool Add(const void* connection, int descriptor);
    // Never throws: a lock that fails here is a deadlock, a fault that ends the process.
    void Remove(const void* connection) noexcept;
    std::size_t Count();
    // Shuts every registered socket in both directions, which ends its pending operations,
    // and refuses later additions.
    void ShutdownAll();

  private:
    std::mutex mutex_;
    bool shut_ = false;
    std::unordered_map<const void*, int> open_;
};

// Starts serving the socket, with TLS when a context is given; the connection keeps itself
// alive until it is closed. settings and registry must outlive it.
void StartConnection(ConnectionSocket socket, const ConnectionSettings& settings,
                     ConnectionRegistry& registry,
                     std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

}  // namespace platform::http::detail
