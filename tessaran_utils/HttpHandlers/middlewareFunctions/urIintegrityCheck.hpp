#pragma once
// Guards of the request target: the key guard refuses a target without a key segment, the
// parameter guard a query naming anything but the parameters the get route reads. Both refuse
// with 400 and the JSON error envelope, setting no header field, and never change the request.
#include "platform/http/handler.hpp"

namespace middlewareFunctions {

// Refuses when the key segment (third "/"-separated element of the raw target) is empty or
// holds "%26", the encoded "&".
platform::http::Handler MWareCheckKeyInURL(platform::http::Handler next);

// Refuses at the first query name that is not exactly "rev" or "search"; values are not
// looked at.
platform::http::Handler MwareCheckParamIntegrity(platform::http::Handler next);

}  // namespace middlewareFunctions
