#pragma once
// Internal to platform/http: the socket options of a listening socket, set before it binds.
#include <boost/asio/ip/tcp.hpp>

#include "platform/process/error.hpp"

namespace platform::http::detail {

// Lets the port be bound again while old connections linger and, for an all-interfaces IPv6
// listener, takes IPv4 clients too. A failure is the "setsockopt: " text with the system's
// reason: without these options the listener would not serve as asked.
Error SetListenerOptions(boost::asio::ip::tcp::acceptor& acceptor, bool dualStack);

}  // namespace platform::http::detail
