#pragma once
// The HTTP/1.1 server: listens on one address, serves HTTP/1.0 and 1.1 connections with
// keep-alive and pipelining on an event loop per CPU and a fixed set of handler threads for the
// requests that may block, and hands every request to one handler. Close ends everything at once:
// the listener and every open connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/handler.hpp"
#include "platform/process/error.hpp"

namespace platform::http {

// Saves to one disk gain nothing from more at a time (bench/readwrite), whatever the CPUs.
inline constexpr std::size_t kDefaultHandlerThreads = 8;

// Whether the method is not GET, HEAD or OPTIONS, the methods of handlers that read from memory.
bool MayBlockByMethod(const Request& request);

struct ServerConfig {
    // "host:port"; an empty host listens on all interfaces, an empty port takes a free port,
    // and the port may be a service name.
    std::string addr;
    // Serves every request; when empty, the process-wide DefaultServeMux() does.
    Handler handler;
    // 0 (or less) means no limit; a read-header or idle time-out of exactly 0 falls back to
    // the read time-out.
    std::chrono::milliseconds readHeaderTimeout{0};  // from the start of a request to its header
    std::chrono::milliseconds readTimeout{0};        // from the start of a request to its end
    std::chrono::milliseconds writeTimeout{0};       // from the end of the header to the reply
    std::chrono::milliseconds idleTimeout{0};        // waiting for the next request
    // Whether the handler may block on a request (wait on the disk or on a lock held across
    // it); such requests run on the handler threads, all others on the event loop of their
    // connection. When empty: MayBlockByMethod.
    std::function<bool(const Request&)> mayBlock{};
    // Handler threads for the requests that may block, and so the most of them in flight;
    // 0 means kDefaultHandlerThreads. Each CPU the process may use runs one event loop besides.
    std::size_t threads = 0;
    // A request whose declared or streamed body exceeds this many bytes is not read further:
    // bodyTooLarge writes its reply (413 without content when it is empty) and the connection
    // closes. 0 means no limit.
    std::uint64_t maxBodyBytes = 0;
    Handler bodyTooLarge{};
    // PEM files; with both set the port speaks HTTPS only (TLS 1.2 and 1.3), and the pair is
    // read again when the files change. Both empty: plain HTTP.
    std::string tlsCertFile{};
    std::string tlsKeyFile{};
};

class Server {
  public:
    explicit Server(ServerConfig config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Resolves the address and starts listening. The error text names the address and the
    // system's reason. After Close it does nothing.
    [[nodiscard]] Error Listen();
    // Serves until Close, listening first when Listen was not called; returns at once after
    // Close. Returns when the threads have left running handlers.
    [[nodiscard]] Error Serve();
    [[nodiscard]] Error ListenAndServe();

    // The port listened on, 0 before listening.
    std::uint16_t Port() const;
    // Connections accepted and not yet closed.
    std::size_t OpenConnections() const;

    // Closes the listener and every open connection at once; running handlers finish but
    // their replies are lost. Callable from any thread, also before serving and repeatedly.
    void Close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
