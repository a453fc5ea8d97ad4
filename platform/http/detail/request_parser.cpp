#include "platform/http/detail/request_parser.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>

namespace platform::http::detail {
namespace {

namespace beastHttp = boost::beast::http;

// A declared length is trusted this far when the body buffer is reserved up front.
constexpr std::uint64_t kReservedBodyBytes = 8 * 1024 * 1024;
// ": " and CRLF around a field's name and value.
constexpr std::size_t kFieldFramingBytes = 4;

std::string_view view(boost::beast::string_view text) {
    return {text.data(), text.size()};
}

// The bytes of ParseRequests as they arrive, and how far the parsers have taken them.
struct Arrivals {
    std::string_view bytes;
    std::size_t step;
    std::size_t arrived = 0;
    std::size_t used = 0;

    // Lets the next bytes arrive; false when every byte has.
    bool next() {
        if (arrived == bytes.size()) {
            return false;
        }
        arrived = std::min(bytes.size(), arrived + step);
        return true;
    }
    std::size_t buffered() const { return arrived - used; }
};

// Feeds the parser of one request as the connection does, until the request is complete or
// the bytes ran out (0) or the request is refused (its status).
unsigned parseOne(RequestParser& parser, Arrivals& input) {
    std::size_t headerBytes = 0;
    bool headerSeen = false;
    while (!parser.is_done()) {
        if (input.buffered() == 0 && !input.next()) {
            return 0;
        }
        boost::beast::error_code ec;
        const std::size_t used = parser.put(
            boost::asio::const_buffer(input.bytes.data() + input.used, input.buffered()), ec);
        input.used += used;
        if (!headerSeen) {
            headerBytes += used;
        }
        headerSeen = parser.is_header_done();
        if (ec == beastHttp::error::need_more) {
            if (HeldBeyondHeaderLimit(headerSeen, headerBytes, input.buffered())) {
                return 431;
            }
            if (!input.next()) {
                return 0;
            }
            continue;
        }
        if (ec) {
            return ec == beastHttp::error::header_limit ? 431 : 400;
        }
    }
    return 0;
}

}  // namespace

RequestParser::RequestParser(Request& request, std::uint64_t maxBodyBytes) : request_(request) {
    header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    if (maxBodyBytes == 0) {
        body_limit(boost::none);
    } else {
        body_limit(maxBodyBytes);
    }
}

void RequestParser::on_request_impl(verb, string_view methodText, string_view target, int version,
                                    error_code&) {
    request_.SetMethod(view(methodText));
    request_.SetTarget(view(target));
    request_.SetVersion(version);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
    ec = beastHttp::error::bad_version;
}

void RequestParser::on_field_impl(field name, string_view nameText, string_view value,
                                  error_code& ec) {
    if (is_header_done()) {
        // A trailer field: counted against the header's limit and dropped, so that nothing
        // that checks the header can be passed from behind the body.
        trailerBytes_ += nameText.size() + value.size() + kFieldFramingBytes;
        if (trailerBytes_ > kHeaderLimit) {
            ec = beastHttp::error::header_limit;
        }
        return;
    }
    request_.AddHeader(view(nameText), view(value));
    // Only a plain "chunked" frames a request body unambiguously.
    if (name == field::transfer_encoding && !EqualFold(view(value), "chunked")) {
        ec = beastHttp::error::bad_transfer_encoding;
        return;
    }
    if (name == field::expect && EqualFold(view(value), "100-continue")) {
        expectsContinue_ = true;
    }
}

void RequestParser::on_header_impl(error_code&) {}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength,
                                      error_code&) {
    if (contentLength) {
        request_.ReserveBody(
            static_cast<std::size_t>(std::min<std::uint64_t>(*contentLength, kReservedBodyBytes)));
    }
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
    request_.AppendBody(view(body));
    return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
    request_.AppendBody(view(body));
    return body.size();
}

void RequestParser::on_finish_impl(error_code&) {}

bool HeldBeyondHeaderLimit(bool headerDone, std::size_t headerBytes, std::size_t buffered) {
    return (headerDone ? buffered : headerBytes + buffered) > kHeaderLimit;
}

unsigned ParseRequests(std::string_view bytes, std::size_t arrivalBytes,
                       const std::function<void(const Request&)>& onRequest) {
    Arrivals input{bytes, std::max<std::size_t>(arrivalBytes, 1)};
    Request request;
    while (input.used < bytes.size()) {
        request.Clear();
        RequestParser parser(request);
        const unsigned refusal = parseOne(parser, input);
        if (refusal != 0 || !parser.is_done()) {
            return refusal;
        }
        onRequest(request);
    }
    return 0;
}

}  // namespace platform::http::detail
