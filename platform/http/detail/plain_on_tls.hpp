#pragma once
// Internal to platform/http: what a TLS port answers to a client that speaks plain HTTP to it.
#include <cstddef>
#include <string_view>

namespace platform::http::detail {

// Every TLS connection starts with a handshake record, whose first byte is its content type.
inline constexpr unsigned char kTlsHandshakeRecord = 0x16;

inline constexpr std::string_view kPlainOnTlsBody =
    "A plain HTTP request was sent to this HTTPS port.\n";
inline constexpr std::string_view kPlainOnTlsReply =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 50\r\n"
    "Connection: close\r\n"
    "\r\n"
    "A plain HTTP request was sent to this HTTPS port.\n";
static_assert(kPlainOnTlsBody.size() == 50 && kPlainOnTlsReply.ends_with(kPlainOnTlsBody));

}  // namespace platform::http::detail
