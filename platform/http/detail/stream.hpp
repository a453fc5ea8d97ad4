#pragma once
// Internal to platform/http: the byte stream of one connection, a plain socket or TLS over it.
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <utility>
#include <variant>

#include "platform/http/detail/connection.hpp"

namespace platform::http::detail {

class ConnectionStream {
  public:
    explicit ConnectionStream(ConnectionSocket socket) : stream_(std::move(socket)) {}
    // TLS; the context stays alive as long as the stream.
    ConnectionStream(ConnectionSocket socket, std::shared_ptr<boost::asio::ssl::context> context)
        : context_(std::move(context)),
          stream_(std::in_place_index<1>, std::move(socket), *context_) {}

    bool Tls() const { return stream_.index() == 1; }

    // The TCP socket under the stream.
    ConnectionSocket& Socket() {
        if (auto* plain = std::get_if<0>(&stream_)) {
            return *plain;
        }
        return std::get<1>(stream_).next_layer();
    }

    // Completes at once for a plain stream.
    template <typename Handler>
    void AsyncHandshake(Handler&& handler) {
        if (auto* tls = std::get_if<1>(&stream_)) {
            tls->async_handshake(boost::asio::ssl::stream_base::server,
                                 std::forward<Handler>(handler));
            return;
        }
        std::forward<Handler>(handler)(boost::system::error_code());
    }

    template <typename Buffers, typename Handler>
    void AsyncReadSome(const Buffers& buffers, Handler&& handler) {
        std::visit(
            [&](auto& stream) { stream.async_read_some(buffers, std::forward<Handler>(handler)); },
            stream_);
    }

    template <typename Buffers, typename Handler>
    void AsyncWrite(const Buffers& buffers, Handler&& handler) {
        std::visit(
            [&](auto& stream) {
                boost::asio::async_write(stream, buffers, std::forward<Handler>(handler));
            },
            stream_);
    }

  private:
    std::shared_ptr<boost::asio::ssl::context> context_;
    std::variant<ConnectionSocket, boost::asio::ssl::stream<ConnectionSocket>> stream_;
};

}  // namespace platform::http::detail
