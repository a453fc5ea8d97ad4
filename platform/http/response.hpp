#pragma once
// The reply to one request as a handler writes it. The reply is buffered whole and sent after
// the handler returns: the status is fixed by the first WriteHeader or Write, the header fields
// are taken as they stand at that moment, and the body is everything written.
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/header.hpp"
#include "platform/http/openReply.hpp"

namespace platform::http {

class ResponseWriter {
  public:
    // The fields to send; changes after the status is written have no effect on the reply.
    HeaderMap& Header() { return header_; }

    // Fixes the status (100 to 999; others throw std::invalid_argument). Informational codes
    // are not sent and leave the status open; a second status is ignored.
    void WriteHeader(int statusCode);

    // Appends to the body; the first write without a status fixes status 200. Bytes written
    // for a status that allows no body (204, 304) are dropped.
    void Write(std::string_view bytes);

    // Completes the reply as the client will see it: status 200 when none was written, and
    // for a body without "Content-Type" the type found by looking at the body.
    void Finish();

    // Leaves the reply open past the handler (see OpenReply); the handler writes nothing more
    // to this writer. A stream fixes status 200 now; a deferred reply takes its status at its end.
    // Opened a second time, the same reply.
    std::shared_ptr<OpenReply> Open(OpenReply::Kind kind);
    // The reply the handler opened, or null.
    const std::shared_ptr<OpenReply>& Opened() const { return open_; }

    // 0 until the status is fixed.
    int Status() const { return status_; }
    // The fields as they were when the status was fixed.
    const HeaderMap& WrittenHeader() const { return written_; }
    std::string_view Body() const { return body_; }

    // Makes the writer empty for the next reply, keeping modest buffers.
    void Clear();

  private:
    int status_ = 0;
    HeaderMap header_;
    HeaderMap written_;
    std::string body_;
    std::shared_ptr<OpenReply> open_;
};

// Whether a reply with this status carries a body (not 1xx, 204 or 304).
bool StatusAllowsBody(int statusCode);

// "text/plain; charset=utf-8" for text without binary bytes in its first 512 bytes,
// "application/octet-stream" otherwise.
std::string_view DetectContentType(std::string_view body);

}  // namespace platform::http
