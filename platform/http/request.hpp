#pragma once
// One HTTP request as a handler sees it: the method and the request target exactly as received,
// the decoded path and the parsed query derived from the target, the client's address, the
// header fields and the whole body. The server fills one Request per connection and reuses it;
// tests and tools build their own with the setters.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/header.hpp"
#include "platform/text/url.hpp"

namespace platform::http {

class Request {
  public:
    Request() = default;
    Request(std::string_view method, std::string_view target);

    // The method exactly as sent ("GET", also "get" when the client wrote it so).
    std::string_view Method() const { return method_; }
    // The request target exactly as sent: path and query, still percent-encoded.
    std::string_view Target() const { return target_; }
    // The target in origin form, path and query still encoded: the target itself, or for an
    // absolute-form target ("http://host/path?q") the part from its path on ("/path?q").
    std::string_view OriginTarget() const {
        return originTarget_.empty() ? target_ : originTarget_;
    }
    // The path of the target, percent-decoded; a "%" that starts no valid escape stays.
    std::string_view Path() const { return path_; }
    // The query of the target after the first "?", still encoded; empty when there is none.
    std::string_view RawQuery() const;
    // The query parsed by the form-encoding rules.
    const text::QueryValues& Query() const { return query_; }
    // The peer as "ip:port", "[ip]:port" for IPv6.
    std::string_view RemoteAddr() const { return remoteAddr_; }
    // 10 for HTTP/1.0, 11 for HTTP/1.1.
    int Version() const { return version_; }
    const HeaderMap& Header() const { return header_; }
    std::string_view Body() const { return body_; }

    void SetMethod(std::string_view method);
    // Also derives the path, the raw query and the parsed query.
    void SetTarget(std::string_view target);
    void SetRemoteAddr(std::string_view address);
    void SetVersion(int version) { version_ = version; }
    void AddHeader(std::string_view name, std::string_view value);
    void SetBody(std::string_view body);
    void AppendBody(std::string_view bytes);
    void ReserveBody(std::size_t bytes);

    // Makes the request empty for reuse, keeping modest buffers.
    void Clear();

  private:
    std::string method_;
    std::string target_;
    std::string originTarget_;  // empty unless the target is in absolute form
    std::string path_;
    std::size_t queryOffset_ = 0;  // where the raw query starts in target_, 0 when absent
    text::QueryValues query_;
    std::string remoteAddr_;
    int version_ = 11;
    HeaderMap header_;
    std::string body_;
};

}  // namespace platform::http
