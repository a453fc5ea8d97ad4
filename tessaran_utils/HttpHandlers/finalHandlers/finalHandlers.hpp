#pragma once
// The final handlers of the key routes: store a revision, read a revision or one member of it,
// clear a key, and report the tree's shape; the listings of keys and of a key's revisions; and
// tell a load balancer whether the server serves. The Conditional… variants of the key routes
// tag a read reply with the revision's entity tag and heed If-Match and If-None-Match on writes.
#include <cstdint>

#include "platform/http/handler.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace finalHandlers {

void AddFinalHandler(platform::http::ResponseWriter& writer,
                     const platform::http::Request& request);
void GetFinalHandler(platform::http::ResponseWriter& writer,
                     const platform::http::Request& request);
void DelFinalHandler(platform::http::ResponseWriter& writer,
                     const platform::http::Request& request);
void TreeFinalHandler(platform::http::ResponseWriter& writer,
                      const platform::http::Request& request);

void ConditionalAddFinalHandler(platform::http::ResponseWriter& writer,
                                const platform::http::Request& request);
void ConditionalGetFinalHandler(platform::http::ResponseWriter& writer,
                                const platform::http::Request& request);
void ConditionalDelFinalHandler(platform::http::ResponseWriter& writer,
                                const platform::http::Request& request);
// For a shared store: whether a read of the get route, or of the revisions route, asks the store,
// as the server does not hold what it wants (see bTreeHandling::IBtreeController::ReadAsksStore);
// such reads wait on the database and belong off the event loops.
bool GetAsksStore(const platform::http::Request& request);
bool RevisionsAsksStore(const platform::http::Request& request);
// Key names with their revision counts, a page at a time (?prefix=, ?after=, ?limit=).
void KeysFinalHandler(platform::http::ResponseWriter& writer,
                      const platform::http::Request& request);
// A key's revisions without their contents, a page at a time (?from=, ?limit=).
void RevisionsFinalHandler(platform::http::ResponseWriter& writer,
                           const platform::http::Request& request);
// The changes after a position (?since=, ?prefix=, ?limit=, ?include_docs=, ?wait=), as a listing,
// a long-poll or, for "Accept: text/event-stream", an event stream; the process-wide change feed
// must be started.
void ChangesFinalHandler(platform::http::ResponseWriter& writer,
                         const platform::http::Request& request);
// 200 with {"status":"serving"} until MarkShutdownBegun, then 503 with
// {"status":"shutting down"}; both as JSON.
void HealthFinalHandler(platform::http::ResponseWriter& writer,
                        const platform::http::Request& request);
void MarkShutdownBegun();

// The metrics of the process-wide registry in the Prometheus text format.
void MetricsFinalHandler(platform::http::ResponseWriter& writer,
                         const platform::http::Request& request);

// The refusal of a request body over the limit: 413 with the error envelope, as JSON.
platform::http::Handler NewBodyTooLargeFinalHandler(std::uint64_t maxBodyBytes);

}  // namespace finalHandlers
