#pragma once
// Internal to the unit: the common start of the key handlers, which turns the key segment of
// the request target into a key context or replies with the error.
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "tessaran_utils/keyNameHandling/keyNameToIdConverter.hpp"

namespace finalHandlers {

// Decodes the key segment and derives its key context; a blank name is answered with
// blankNameStatus. Every error reply ends the handler by the guard's exception.
keyNameHandling::keyContext requestKey(platform::http::ResponseWriter& writer,
                                       const platform::http::Request& request, int blankNameStatus);

}  // namespace finalHandlers
