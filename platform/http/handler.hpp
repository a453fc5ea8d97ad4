#pragma once
// What serves one request: writes the reply to the writer for the request. Middleware wraps
// one Handler in another, so a Handler is a plain callable value.
#include <functional>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace platform::http {

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Tells something about a request before its handler runs.
using RequestTest = std::function<bool(const Request&)>;

// Whether the calling thread runs one of a server's event loops: a handler there must not block.
bool OnEventLoop();

}  // namespace platform::http
