#pragma once
// The HTTP layer of the programs: requests and reply writers, handlers, the route multiplexer
// and the server that runs them.
#include "platform/http/handler.hpp"
#include "platform/http/header.hpp"
#include "platform/http/mux.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/http/server.hpp"
