/*
 * Splits a request target into the parts a handler reads and keeps buffers between requests.
 * SetTarget does the deriving: it stores the target, cuts off the query, reduces an absolute-form
 * target to its path, then decodes the path and parses the query. The raw query is kept as an
 * offset into the stored target, so both must change together.
 */
#include "platform/http/request.hpp"

#include <algorithm>

namespace platform::http {
namespace {

constexpr std::size_t kKeptBodyBytes = 64 * 1024;

// The path of an absolute-form target ("http://host/path"): from the first "/" after the
// authority; "/" when the target names no path.
std::string_view pathOfAbsoluteForm(std::string_view target, std::size_t schemeEnd) {
    const std::size_t authority = schemeEnd + 3;
    const std::size_t slash = target.find('/', authority);
    if (slash == std::string_view::npos) {
        return "/";
    }
    return target.substr(slash);
}

// The position of "://" when the target starts with a scheme, otherwise npos.
std::size_t schemeEnd(std::string_view target) {
    const std::size_t end = target.find("://");
    if (end == 0 || end == std::string_view::npos) {
        return std::string_view::npos;
    }
    const bool schemeOnly = std::all_of(target.begin(), target.begin() + end, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '-' || c == '.';
    });
    return schemeOnly ? end : std::string_view::npos;
}

}  // namespace

Request::Request(std::string_view method, std::string_view target) {
    SetMethod(method);
    SetTarget(target);
}

std::string_view Request::RawQuery() const {
    // The offset is one past the "?", so a present query never has 0; for a target ending in "?"
    // it equals the size and substr gives an empty view.
    if (queryOffset_ == 0) {
        return {};
    }
    return std::string_view(target_).substr(queryOffset_);
}

void Request::SetMethod(std::string_view method) {
    method_.assign(method);
}

void Request::SetTarget(std::string_view target) {
    target_.assign(target);
    originTarget_.clear();
    const std::size_t question = target.find('?');
    queryOffset_ = question == std::string_view::npos ? 0 : question + 1;
    std::string_view rawPath = target.substr(0, question);
    if (const std::size_t scheme = schemeEnd(rawPath); scheme != std::string_view::npos) {
        rawPath = pathOfAbsoluteForm(rawPath, scheme);
        originTarget_.assign(rawPath);
        if (question != std::string_view::npos) {
            originTarget_.append(target.substr(question));
        }
    }
    if (rawPath.find('%') == std::string_view::npos) {
        path_.assign(rawPath);
    } else {
        path_ = text::PathUnescapeLenient(rawPath);
    }
    query_.clear();
    if (queryOffset_ != 0 && queryOffset_ < target_.size()) {
        query_ = text::ParseQuery(RawQuery());
    }
}

void Request::SetRemoteAddr(std::string_view address) {
    remoteAddr_.assign(address);
}

void Request::AddHeader(std::string_view name, std::string_view value) {
    header_.Add(name, value);
}

void Request::SetBody(std::string_view body) {
    body_.assign(body);
}

void Request::AppendBody(std::string_view bytes) {
    body_.append(bytes);
}

void Request::ReserveBody(std::size_t bytes) {
    body_.reserve(bytes);
}

void Request::Clear() {
    method_.clear();
    target_.clear();
    originTarget_.clear();
    path_.clear();
    queryOffset_ = 0;
    query_.clear();
    remoteAddr_.clear();
    version_ = 11;
    header_.Clear();
    // clear() alone keeps the capacity, so one large body would hold its memory for as long as the
    // request is reused.
    if (body_.capacity() > kKeptBodyBytes) {
        std::string().swap(body_);
    }
    body_.clear();
}

}  // namespace platform::http
