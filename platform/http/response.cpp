/*
 * Collects a handler's status, header fields and body in memory, to be sent later. The first final
 * status copies header_ into written_, and from then until Clear only Finish changes that copy, to
 * add a missing content type. Clear readies the writer for another reply.
 */
#include "platform/http/response.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace platform::http {
namespace {

constexpr std::size_t kSniffLength = 512;
constexpr std::size_t kKeptBodyBytes = 64 * 1024;
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kInvalidStatus = "invalid WriteHeader code {}";

// Control bytes that never occur in text (all below 0x20 except tab, line feed, form feed,
// carriage return and escape).
bool isBinaryByte(char c) {
    // Without the cast, a signed char from 0x80 up would be negative and pass as <= 0x08, making
    // UTF-8 text binary.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x08 || byte == 0x0B || (byte >= 0x0E && byte <= 0x1A) ||
           (byte >= 0x1C && byte <= 0x1F);
}

}  // namespace

bool StatusAllowsBody(int statusCode) {
    return statusCode >= 200 && statusCode != 204 && statusCode != 304;
}

std::string_view DetectContentType(std::string_view body) {
    const std::string_view head = body.substr(0, kSniffLength);
    return std::any_of(head.begin(), head.end(), isBinaryByte) ? kOctetStream : kTextPlain;
}

void ResponseWriter::WriteHeader(int statusCode) {
    // The range check comes first, so 99 or 1000 throws even when a status is already fixed.
    if (statusCode < 100 || statusCode > 999) {
        throw std::invalid_argument(fmt::format(kInvalidStatus, statusCode));
    }
    if (status_ != 0 || statusCode < 200) {
        return;
    }
    status_ = statusCode;
    written_ = header_;
}

void ResponseWriter::Write(std::string_view bytes) {
    if (status_ == 0) {
        WriteHeader(200);
    }
    if (!StatusAllowsBody(status_)) {
        return;
    }
    body_.append(bytes);
}

void ResponseWriter::Finish() {
    if (status_ == 0) {
        WriteHeader(200);
    }
    if (body_.empty() || written_.Has("Content-Type")) {
        return;
    }
    // Set in written_, because header_ no longer reaches the reply.
    written_.Set("Content-Type", DetectContentType(body_));
}

std::shared_ptr<OpenReply> ResponseWriter::Open(OpenReply::Kind kind) {
    if (open_) {
        return open_;
    }
    if (kind == OpenReply::Kind::Stream) {
        WriteHeader(200);
    }
    open_ = std::make_shared<OpenReply>(kind);
    return open_;
}

void ResponseWriter::Clear() {
    open_.reset();
    status_ = 0;
    header_.Clear();
    written_.Clear();
    // clear() keeps the capacity, so a buffer above 65536 bytes is swapped away to free it.
    if (body_.capacity() > kKeptBodyBytes) {
        std::string().swap(body_);
    }
    body_.clear();
}

}  // namespace platform::http
