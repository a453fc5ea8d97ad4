#pragma once
// The in/out logger: one info entry when a request enters the chain and one when the inner
// handler returns, whether it replied with success, an error or a guard's refusal.
#include "platform/http/handler.hpp"

namespace middlewareFunctions {

platform::http::Handler MWareInOutLogger(platform::http::Handler next);

}  // namespace middlewareFunctions
