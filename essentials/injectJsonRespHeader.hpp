#pragma once
// Labels a reply as JSON. Takes effect only before the status is written, so JSON handlers
// call it first.
#include "platform/http/response.hpp"

namespace essentials {

// Sets "Content-Type" to "application/json", replacing any earlier value.
void InjectJSONTypeToHeader(platform::http::ResponseWriter& writer);

}  // namespace essentials
