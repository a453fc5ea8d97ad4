#include "platform/http/detail/request_parser.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>

namespace platform::http::detail {
namespace {

namespace beastHttp = boost::beast::http;

// A declared length is trusted this far when the body buffer is reserved up front.
constexpr std::uint64_t kReservedBodyBytes = 8 * 1024 * 1024;

std::string_view view(boost::beast::string_view text) {
    return {text.data(), text.size()};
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
    request_.AddHeader(view(nameText), view(value));
    if (name == field::content_length) {
        sawContentLength_ = true;
    }
    if (name == field::transfer_encoding) {
        // Only a plain "chunked" frames a request body unambiguously.
        sawTransferEncoding_ = true;
        if (!EqualFold(view(value), "chunked")) {
            ec = beastHttp::error::bad_transfer_encoding;
            return;
        }
    }
    if (sawContentLength_ && sawTransferEncoding_) {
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

}  // namespace platform::http::detail
