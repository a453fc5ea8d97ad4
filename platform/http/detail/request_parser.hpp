#pragma once
// Internal to platform/http: Beast's HTTP/1 parser writing one request straight into a Request,
// with the request smuggling checks Beast leaves to its user. Trailer fields are not kept.
#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/http/request.hpp"

namespace platform::http::detail {

inline constexpr std::size_t kHeaderLimit = 1024 * 1024;

class RequestParser final : public boost::beast::http::basic_parser<true> {
  public:
    // maxBodyBytes 0 means no limit; a larger body ends the parse with error::body_limit, for a
    // declared length as soon as the header is complete.
    explicit RequestParser(Request& request, std::uint64_t maxBodyBytes = 0);

    // The client waits for "100 Continue" before it sends the body.
    bool ExpectsContinue() const { return expectsContinue_; }

  private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;
    using field = boost::beast::http::field;
    using verb = boost::beast::http::verb;

    void on_request_impl(verb method, string_view methodText, string_view target, int version,
                         error_code& ec) override;
    void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
    void on_field_impl(field name, string_view nameText, string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength,
                           error_code& ec) override;
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
    void on_finish_impl(error_code& ec) override;

    Request& request_;
    bool expectsContinue_ = false;
    std::size_t trailerBytes_ = 0;
};

// Whether the bytes held while the parser waits for more go beyond the header limit: the header
// counts from its first byte; after it, a chunk line or the trailer is held whole.
bool HeldBeyondHeaderLimit(bool headerDone, std::size_t headerBytes, std::size_t buffered);

// Parses bytes the way a connection reads them: request after request, a new parser for each,
// the bytes arriving arrivalBytes (at least one) at a time. Every complete request is handed to
// onRequest. Returns the status the connection refuses the next request with (400 or 431), or 0
// when the bytes ran out without a refusal.
unsigned ParseRequests(std::string_view bytes, std::size_t arrivalBytes,
                       const std::function<void(const Request&)>& onRequest);

}  // namespace platform::http::detail
