#pragma once
// Internal to the unit: the node a read handler serves, looked up in the tree and, for a shared
// store, in the store when the tree lacks what the read wants. Every error reply ends the handler
// by the guard's exception.
#include <cstdint>
#include <optional>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/process/error.hpp"
#include "tessaran_utils/bTreeHandling/nodeContainer.hpp"
#include "tessaran_utils/keyNameHandling/keyNameToIdConverter.hpp"

namespace finalHandlers {

// The key's node for a read of revision revNbr (none: the newest). A key without a node gets
// 400 with "It seems that the key does not exist"; a shared store that cannot answer gets 503
// with Retry-After. The store is asked only off the event loops.
const bTreeHandling::IHandelWithNodes& nodeForRead(platform::http::ResponseWriter& writer,
                                                   const keyNameHandling::keyContext& key,
                                                   std::optional<std::int64_t> revNbr);

// The lookup of a write: a key without a node gets 400 with "It seems that the key does not
// exist", a shared store that cannot answer 503 with Retry-After.
void requireNodeForWrite(platform::http::ResponseWriter& writer,
                         const keyNameHandling::keyContext& key);

// Ends a change the shared store did not answer (conditionalOutcome::Unavailable) with the 503
// of a read it could not answer; nothing without it.
void replyIfStoreUnavailable(platform::http::ResponseWriter& writer, bool unavailable,
                             const platform::Error& error);

// `rev` of the query when it is a number, without a reply when it is not.
std::optional<std::int64_t> quietRevision(const platform::http::Request& request);

}  // namespace finalHandlers
