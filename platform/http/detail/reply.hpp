#pragma once
// Internal to platform/http: turns a finished ResponseWriter into the bytes of the reply.
#include <string>
#include <string_view>

#include "platform/http/response.hpp"

namespace platform::http::detail {

struct ReplyFraming {
    bool headRequest = false;  // the header as for GET, without the body
    bool keepAlive = true;
    int requestVersion = 11;
};

// Appends the status line, the written fields (line breaks in them turned into blanks; the
// framing fields are the server's own), Date, Content-Length, Connection and the body.
void AppendReply(std::string& out, const ResponseWriter& writer, const ReplyFraming& framing);

// The header of a stream (see OpenReply): the status line, the written fields, Date and
// "Connection: close", as the body ends with the connection.
void AppendStreamHead(std::string& out, const ResponseWriter& writer);

// The reply for a request that cannot be served, sent before the connection is closed:
// "400 Bad Request" or "431 Request Header Fields Too Large".
void AppendRefusal(std::string& out, int statusCode);

// "HTTP/1.1 100 Continue" with its empty header.
constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace platform::http::detail
