/*
 * Sets the options one by one with the non-throwing overloads and returns at the first failure, so
 * the acceptor must already be open and may keep the first option when the second fails.
 */
#include "platform/http/detail/listener.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/v6_only.hpp>

#include <string_view>

namespace platform::http::detail {
namespace {

constexpr std::string_view kSetOptionFormat = "setsockopt: {}";

}  // namespace

Error SetListenerOptions(boost::asio::ip::tcp::acceptor& acceptor, bool dualStack) {
    boost::system::error_code ec;
    if (acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec); ec) {
        return fmt::format(kSetOptionFormat, ec.message());
    }
    if (!dualStack) {
        return std::nullopt;
    }
    // Reached only for dualStack: the option belongs to IPv6 sockets.
    if (acceptor.set_option(boost::asio::ip::v6_only(false), ec); ec) {
        return fmt::format(kSetOptionFormat, ec.message());
    }
    return std::nullopt;
}

}  // namespace platform::http::detail
