/*
 * Looks up the node a handler works on and turns a failed lookup into an error reply that ends the
 * handler. Separately, GetAsksStore and RevisionsAsksStore tell, without replying, whether a read
 * would ask the store. For that they parse the key and revision again quietly; an unusable key
 * simply gives false, which leaves the error reply to the handler.
 */
#include "tessaran_utils/HttpHandlers/finalHandlers/storeReads.hpp"

#include "essentials/trimUrlKeyName.hpp"
#include "platform/http/handler.hpp"
#include "platform/text/text.hpp"
#include "platform/text/url.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/finalHandlers.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/requestQuery.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/errorHandling/catcher.hpp"

namespace finalHandlers {
namespace {

constexpr const char* kNoKey = "It seems that the key does not exist";
constexpr const char* kStoreUnavailable =
    "The shared store could not be read - please try again later";
constexpr int kUnavailable = 503;
constexpr const char* kRetryAfterSeconds = "1";

// The key of the request target, or none when the handler will refuse it.
std::optional<keyNameHandling::keyContext> quietKey(const platform::http::Request& request) {
    const auto name =
        platform::text::PathUnescape(essentials::CutKeyFromURL(request.OriginTarget()));
    if (!name) {
        return std::nullopt;
    }
    auto [context, error] = keyNameHandling::NewKeyContext(*name);
    if (error) {
        return std::nullopt;
    }
    return std::move(context);
}

bool readAsksStore(const platform::http::Request& request, std::optional<std::int64_t> revNbr) {
    const auto key = quietKey(request);
    // Without a key the result is false before the tree is asked, and the optional is not
    // dereferenced.
    return key && bTreeHandling::NewBtree().ReadAsksStore(*key, revNbr);
}

}  // namespace

const bTreeHandling::IHandelWithNodes& nodeForRead(platform::http::ResponseWriter& writer,
                                                   const keyNameHandling::keyContext& key,
                                                   std::optional<std::int64_t> revNbr) {
    using essentials::Control;
    const bTreeHandling::readLookup found =
        bTreeHandling::NewBtree().Find(key, revNbr, !platform::http::OnEventLoop());
    // Checked before Missing, so that a store that could not be read is reported as 503 and not as
    // a key that does not exist, should both errors be set.
    replyIfStoreUnavailable(writer, true, found.Unavailable);
    errorHandling::IfErrBuildJSONAndOrPanic(writer, found.Missing, 400, kNoKey,
                                            Control::PanicAfterReply);
    // Both replies above throw when their error is set, so Node is dereferenced only after a
    // lookup without errors.
    return *found.Node;
}

void requireNodeForWrite(platform::http::ResponseWriter& writer,
                         const keyNameHandling::keyContext& key) {
    // Only the two errors of the lookup are used; the caller gets no node back and merely learns,
    // by the return, that the write may go on.
    const bTreeHandling::readLookup found = bTreeHandling::NewBtree().FindForWrite(key);
    replyIfStoreUnavailable(writer, true, found.Unavailable);
    errorHandling::IfErrBuildJSONAndOrPanic(writer, found.Missing, 400, kNoKey,
                                            essentials::Control::PanicAfterReply);
}

void replyIfStoreUnavailable(platform::http::ResponseWriter& writer, bool unavailable,
                             const platform::Error& error) {
    // Both conditions are needed: a change can fail with an error that is not the store's. The
    // lookups above pass true, so there the error alone decides.
    if (!unavailable || !error) {
        return;
    }
    // The field has to be set before the reply below is written.
    writer.Header().Set("Retry-After", kRetryAfterSeconds);
    errorHandling::IfErrBuildJSONAndOrPanic(writer, error, kUnavailable, kStoreUnavailable,
                                            essentials::Control::PanicAfterReply);
}

std::optional<std::int64_t> quietRevision(const platform::http::Request& request) {
    const auto text = firstValue(request, "rev");
    if (!text) {
        return std::nullopt;
    }
    // The number must fit 32 bits: 3000000000 gives nullopt, which the lookup then treats like an
    // absent rev, as a read of the newest revision.
    return platform::text::ParseInt32(*text);
}

bool GetAsksStore(const platform::http::Request& request) {
    return readAsksStore(request, quietRevision(request));
}

// Passes no revision, just as RevisionsFinalHandler does when it calls nodeForRead, so both ask
// about the same lookup.
bool RevisionsAsksStore(const platform::http::Request& request) {
    return readAsksStore(request, std::nullopt);
}

}  // namespace finalHandlers
