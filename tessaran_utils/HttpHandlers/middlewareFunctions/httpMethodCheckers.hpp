#pragma once
// Method guards: each lets through only requests whose method is exactly its one method
// (case-sensitive) and refuses every other with 405 and a JSON body, setting no header field.
#include "platform/http/handler.hpp"

namespace middlewareFunctions {

platform::http::Handler MWareIfMethodPost(platform::http::Handler next);
platform::http::Handler MWareIfMethodGet(platform::http::Handler next);
platform::http::Handler MWareIfMethodDelete(platform::http::Handler next);

}  // namespace middlewareFunctions
