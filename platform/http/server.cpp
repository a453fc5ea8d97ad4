/*
 * Runs a server through one mutex-guarded Impl: listen resolves the address and opens the
 * acceptor, serve starts the first accept and then blocks in the pool, and close ends both.
 * Accepts form a chain, each completion starting the connection and then the next accept, or a
 * retry timer after an error. Connections are spread over the pool's contexts in turn. The closed
 * flag is never cleared; listen, serve and the accept callbacks check it under the mutex, so a
 * closed server cannot be started again.
 */
#include "platform/http/server.hpp"

#include <sched.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http/detail/connection.hpp"
#include "platform/http/detail/listener.hpp"
#include "platform/http/detail/pool.hpp"
#include "platform/http/detail/tls.hpp"
#include "platform/http/mux.hpp"
#include "platform/process/process.hpp"

namespace platform::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr unsigned kLastPort = 65535;
constexpr auto kFirstAcceptRetry = std::chrono::milliseconds(5);
constexpr auto kLastAcceptRetry = std::chrono::seconds(1);
constexpr std::string_view kListenFormat = "listen tcp {}: {}";
constexpr std::string_view kAcceptFormat = "http: Accept error: {}; retrying in {}ms\n";

// Counts the CPUs in the process's affinity mask, which can be fewer than the machine has;
// hardware_concurrency may return 0 when unknown, hence the floor of 1.
std::size_t usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&set));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

std::chrono::steady_clock::duration limitOf(std::chrono::milliseconds timeout) {
    return timeout.count() > 0 ? std::chrono::steady_clock::duration(timeout)
                               : std::chrono::steady_clock::duration::zero();
}

// The result points at handler and config.bodyTooLarge instead of copying them, so both must
// outlive it and stay in place.
detail::ConnectionSettings settingsOf(const ServerConfig& config, const Handler& handler) {
    // Only exactly 0 falls back: with a read time-out of 5000 ms, a header time-out of 0 becomes
    // 5000, while -1 stays and limitOf turns it into no limit.
    const auto headerTimeout =
        config.readHeaderTimeout.count() != 0 ? config.readHeaderTimeout : config.readTimeout;
    const auto idleTimeout =
        config.idleTimeout.count() != 0 ? config.idleTimeout : config.readTimeout;
    return {.handler = &handler,
            .mayBlock = config.mayBlock ? config.mayBlock : MayBlockByMethod,
            .headerTimeout = limitOf(headerTimeout),
            .readTimeout = limitOf(config.readTimeout),
            .writeTimeout = limitOf(config.writeTimeout),
            .idleTimeout = limitOf(idleTimeout),
            .maxBodyBytes = config.maxBodyBytes,
            .bodyTooLarge = config.bodyTooLarge ? &config.bodyTooLarge : nullptr};
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The resolver would take a number beyond 65535 and bind that number modulo 65536.
bool fitsPortRange(std::string_view digits) {
    unsigned value = 0;
    const auto [end, failure] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars reports overflow as a failure, so "99999999999" is refused as well as "65536";
    // the end check demands that the whole text was read.
    return failure == std::errc() && end == digits.data() + digits.size() && value <= kLastPort;
}

struct HostPort {
    std::string host;
    std::string port;
};

// Splits "host:port", "[v6]:port", ":port" and "host:"; the text of an error otherwise.
std::optional<HostPort> splitHostPort(std::string_view address, std::string& error) {
    // The last colon splits, so "[::1]:80" gives host "::1" and port "80", while a bare "::1"
    // leaves host ":" and is refused below.
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        error = fmt::format("address {}: missing port in address", address);
        return std::nullopt;
    }
    std::string_view host = address.substr(0, colon);
    const std::string_view port = address.substr(colon + 1);
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        error = fmt::format("address {}: too many colons in address", address);
        return std::nullopt;
    }
    if (!port.empty() && std::all_of(port.begin(), port.end(), isDigit) && !fitsPortRange(port)) {
        error = fmt::format("address {}: invalid port", port);
        return std::nullopt;
    }
    return HostPort{std::string(host), std::string(port.empty() ? "0" : port)};
}

}  // namespace

bool MayBlockByMethod(const Request& request) {
    // The comparison is case-sensitive, so "get" counts as a method that may block.
    const std::string_view method = request.Method();
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// Member order matters: settings is built from config and handler and points into them, and pool
// is declared before acceptor and acceptRetry so that these are destroyed before the contexts they
// use.
struct Server::Impl {
    explicit Impl(ServerConfig configIn)
        : config(std::move(configIn)),
          handler(config.handler ? config.handler : DefaultServeMux().AsHandler()),
          settings(settingsOf(config, handler)) {}

    [[nodiscard]] Error listen();
    [[nodiscard]] Error serve();
    void close();

    [[nodiscard]] Error open(const tcp::endpoint& endpoint);
    std::optional<tcp::endpoint> resolve(const HostPort& hostPort, std::string& error);
    void accept();
    void onAccept(ErrorCode ec, detail::ConnectionSocket socket);
    void retryAccept(const ErrorCode& ec);

    ServerConfig config;
    Handler handler;
    detail::ConnectionSettings settings;

    std::mutex mutex;  // guards closed, serving, the acceptor and the pool's existence
    bool closed = false;
    bool serving = false;
    std::unique_ptr<detail::Pool> pool;
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> acceptRetry;
    std::chrono::milliseconds retryDelay{0};
    std::size_t nextContext = 0;
    std::atomic<std::uint16_t> port{0};
    std::optional<detail::TlsFiles> tls;  // loaded by listen, used under mutex
};

// Resolves without holding the mutex, because a lookup can take long and close must not wait for
// it; the state is therefore checked again afterwards. A server already closed or listening counts
// as success.
Error Server::Impl::listen() {
    {
        std::lock_guard lock(mutex);
        if (closed || acceptor) {
            return std::nullopt;
        }
    }
    std::string error;
    const auto hostPort = splitHostPort(config.addr, error);
    if (!hostPort) {
        return fmt::format(kListenFormat, config.addr, error);
    }
    const auto endpoint = resolve(*hostPort, error);
    if (!endpoint) {
        return fmt::format(kListenFormat, config.addr, error);
    }
    std::lock_guard lock(mutex);
    if (closed || acceptor) {
        return std::nullopt;
    }
    if (!config.tlsCertFile.empty() || !config.tlsKeyFile.empty()) {
        tls.emplace(config.tlsCertFile, config.tlsKeyFile);
        if (Error failed = tls->Load()) {
            tls.reset();
            return fmt::format(kListenFormat, config.addr, *failed);
        }
    }
    if (Error failed = open(*endpoint)) {
        return fmt::format(kListenFormat, config.addr, *failed);
    }
    return std::nullopt;
}

std::optional<tcp::endpoint> Server::Impl::resolve(const HostPort& hostPort, std::string& error) {
    net::io_context context;
    tcp::resolver resolver(context);
    ErrorCode ec;
    // An empty host prefers the IPv6 wildcard, which open() sets up as dual-stack, and falls back
    // to IPv4 when no IPv6 address resolves.
    if (hostPort.host.empty()) {
        const auto results =
            resolver.resolve(tcp::v6(), "", hostPort.port, tcp::resolver::passive, ec);
        if (!ec && !results.empty()) {
            return results.begin()->endpoint();
        }
        ec.clear();
        const auto v4 = resolver.resolve(tcp::v4(), "", hostPort.port, tcp::resolver::passive, ec);
        if (!ec && !v4.empty()) {
            return v4.begin()->endpoint();
        }
    } else {
        const auto results = resolver.resolve(hostPort.host, hostPort.port, ec);
        if (!ec) {
            // A named host takes its first IPv4 address even when an IPv6 one is listed earlier;
            // IPv6 is used only when there is no IPv4.
            const auto v4 = std::find_if(results.begin(), results.end(), [](const auto& entry) {
                return entry.endpoint().address().is_v4();
            });
            if (v4 != results.end()) {
                return v4->endpoint();
            }
            if (!results.empty()) {
                return results.begin()->endpoint();
            }
        }
    }
    const bool badService = ec == net::error::service_not_found;
    error = fmt::format("lookup {}: {}", badService ? "tcp/" + hostPort.port : hostPort.host,
                        ec ? ec.message() : std::string("no such host"));
    return std::nullopt;
}

Error Server::Impl::open(const tcp::endpoint& endpoint) {
    if (!pool) {
        pool = std::make_unique<detail::Pool>(
            usableCpus(), config.threads > 0 ? config.threads : kDefaultHandlerThreads);
        settings.blockingContext = &pool->Handlers();
    }
    // The socket stays local until every step has succeeded, so an early return closes it and
    // leaves acceptor empty.
    tcp::acceptor candidate(pool->Context(0));
    ErrorCode ec;
    if (candidate.open(endpoint.protocol(), ec); ec) {
        return fmt::format("socket: {}", ec.message());
    }
    const bool dualStack = endpoint.address().is_v6() && endpoint.address().is_unspecified();
    if (Error failed = detail::SetListenerOptions(candidate, dualStack)) {
        return failed;
    }
    if (candidate.bind(endpoint, ec); ec) {
        return fmt::format("bind: {}", ec.message());
    }
    if (candidate.listen(net::socket_base::max_listen_connections, ec); ec) {
        return fmt::format("listen: {}", ec.message());
    }
    // Asked back from the socket because port 0 lets the system choose; Port() then reports the
    // real number.
    const tcp::endpoint bound = candidate.local_endpoint(ec);
    if (ec) {
        return fmt::format("getsockname: {}", ec.message());
    }
    port = bound.port();
    acceptor.emplace(std::move(candidate));
    return std::nullopt;
}

Error Server::Impl::serve() {
    bool listening = false;
    {
        std::lock_guard lock(mutex);
        if (closed || serving) {
            return std::nullopt;
        }
        listening = acceptor.has_value();
    }
    if (!listening) {
        if (Error failed = listen()) {
            return failed;
        }
    }
    {
        std::lock_guard lock(mutex);
        // Checked again because the mutex was free in between; listen also returns success without
        // an acceptor when the server was closed meanwhile.
        if (closed || serving || !acceptor) {
            return std::nullopt;
        }
        serving = true;
        accept();
    }
    // Run without the mutex, which the accept callbacks and close need while the pool is working.
    // Only this method resets the pool, so the pointer stays valid.
    pool->Run();
    std::lock_guard lock(mutex);
    // The timer and acceptor belong to the pool's contexts and must go first. serving stays true,
    // so a later Serve returns at once.
    acceptRetry.reset();
    acceptor.reset();
    pool.reset();
    settings.blockingContext = nullptr;
    return std::nullopt;
}

void Server::Impl::accept() {
    // Called with the mutex held and no other accept pending. nextContext moves on before the
    // accept and keeps its value until it completes, so onAccept finds the registry matching the
    // socket's context. With 4 contexts the order is 1, 2, 3, 0.
    nextContext = (nextContext + 1) % pool->Size();
    acceptor->async_accept(
        net::make_strand(pool->Context(nextContext)),
        [this](ErrorCode ec, detail::ConnectionSocket socket) { onAccept(ec, std::move(socket)); });
}

void Server::Impl::onAccept(ErrorCode ec, detail::ConnectionSocket socket) {
    std::lock_guard lock(mutex);
    // close sets closed under the same mutex, so no connection starts after the registries were
    // shut down; a socket arriving late is closed by its destructor.
    if (closed || !acceptor) {
        return;
    }
    if (ec) {
        retryAccept(ec);
        return;
    }
    retryDelay = std::chrono::milliseconds(0);
    detail::StartConnection(std::move(socket), settings, pool->Registry(nextContext),
                            tls ? tls->Current() : nullptr);
    accept();
}

// Running out of descriptors must not end serving: wait a little longer each time.
void Server::Impl::retryAccept(const ErrorCode& ec) {
    // Delays run 5, 10, 20 and so on to 640 ms, then stay at 1000; a successful accept resets
    // them.
    retryDelay = retryDelay.count() == 0
                     ? kFirstAcceptRetry
                     : std::min<std::chrono::milliseconds>(retryDelay * 2, kLastAcceptRetry);
    process::WriteStderr(fmt::format(kAcceptFormat, ec.message(), retryDelay.count()));
    acceptRetry.emplace(pool->Context(0), retryDelay);
    acceptRetry->async_wait([this](ErrorCode waitError) {
        std::lock_guard lock(mutex);
        if (waitError || closed || !acceptor) {
            return;
        }
        accept();
    });
}

void Server::Impl::close() {
    std::lock_guard lock(mutex);
    if (closed) {
        return;
    }
    closed = true;
    if (acceptor) {
        // Wakes the pending accept; should it fail, stopping the pool ends the accept anyway.
        (void)::shutdown(acceptor->native_handle(), SHUT_RDWR);
    }
    if (pool) {
        for (std::size_t i = 0; i < pool->Size(); ++i) {
            pool->Registry(i).ShutdownAll();
        }
        pool->Stop();
    }
}

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

// Close does not wait for a running Serve, so Serve must have returned before the server is
// destroyed.
Server::~Server() {
    Close();
}

Error Server::Listen() {
    return impl_->listen();
}

Error Server::Serve() {
    return impl_->serve();
}

Error Server::ListenAndServe() {
    return impl_->serve();
}

std::uint16_t Server::Port() const {
    return impl_->port.load();
}

std::size_t Server::OpenConnections() const {
    std::lock_guard lock(impl_->mutex);
    // Stays 0 while there is no pool, before listening and after serving has ended.
    std::size_t open = 0;
    if (impl_->pool) {
        for (std::size_t i = 0; i < impl_->pool->Size(); ++i) {
            open += impl_->pool->Registry(i).Count();
        }
    }
    return open;
}

void Server::Close() {
    impl_->close();
}

}  // namespace platform::http
