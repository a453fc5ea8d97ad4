#pragma once
// The REST interface over the store's keys, beside the specified routes and under one path
// (`api_path`): a key's revisions read, written and deleted with the usual status codes and
// entity tags, listings with documents, transactions over several keys and compaction of a
// key's history. Every error comes in one shape with a stable `code` (see apiErrors.hpp).
#include <cstdint>
#include <string>

#include "platform/http/handler.hpp"
#include "platform/http/request.hpp"

namespace restApi {

// The path of the `api_path` setting with the "/" that makes it a subtree; empty stays empty.
std::string ApiPathOf(std::string setting);

// The handler of every request below apiPath, which ends in "/".
platform::http::Handler NewRestApiHandler(std::string apiPath);

// Whether a read below apiPath asks a shared store (see IBtreeController::ReadAsksStore), and
// so belongs off the event loops; writes block by their method anyway.
platform::http::RequestTest NewRestApiMayBlock(std::string apiPath);

// The refusal of a body over the limit: below apiPath the interface's 413 body_too_large,
// elsewhere `others`.
platform::http::Handler NewBodyTooLargeHandler(std::string apiPath, std::uint64_t maxBodyBytes,
                                               platform::http::Handler others);

// Whether the request changes the store, for the access tokens: every method but GET, HEAD and
// OPTIONS.
bool ChangesStore(const platform::http::Request& request);

// The methods the interface serves, for the CORS preflight.
inline constexpr const char* kApiMethods = "GET, HEAD, PUT, DELETE, POST";
// The reply fields a page may read, beside ETag.
inline constexpr const char* kApiExposedHeaders = "ETag, Tessaran-Revision, Tessaran-Created-At";

}  // namespace restApi
