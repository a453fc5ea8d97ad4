#pragma once
// What serves one request: writes the reply to the writer for the request. Middleware wraps
// one Handler in another, so a Handler is a plain callable value.
#include <functional>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace platform::http {

using Handler = std::function<void(ResponseWriter&, const Request&)>;

}  // namespace platform::http
