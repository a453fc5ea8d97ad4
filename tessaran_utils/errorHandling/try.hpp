#pragma once
// The guard of a final handler: runs the handler's body and catches whatever exception leaves
// it, so that one failed request never reaches the HTTP server or other requests.
#include <exception>
#include <string_view>
#include <utility>

#include "platform/http/response.hpp"

namespace errorHandling {
namespace detail {

// Replies 500 with the error envelope when nothing was written yet, then logs the warning.
void recover(std::string_view position, platform::http::ResponseWriter& writer,
             std::exception_ptr failure);

}  // namespace detail

// Runs body(); an exception leaving it is caught and logged at warning level with position
// ("Unknown Position!" when empty) and the exception's text. If the body had written nothing,
// the client gets status 500 with the error envelope carrying that text; otherwise the reply
// stays as written.
template <typename Body>
void Try(std::string_view position, platform::http::ResponseWriter& writer, Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        detail::recover(position, writer, std::current_exception());
    }
}

}  // namespace errorHandling
