/*
 * Holds two independent process-wide sink pointers, one for publishing and one for following. The
 * release store pairs with the acquire load, so a thread that gets a sink also sees what was
 * written to it before it was set.
 */
#include "tessaran_utils/bTreeHandling/changeSink.hpp"

#include <atomic>

namespace bTreeHandling {
namespace {

std::atomic<IChangeSink*> publishSink{nullptr};
std::atomic<IChangeSink*> followSink{nullptr};

}  // namespace

void SetPublishSink(IChangeSink* sink) {
    publishSink.store(sink, std::memory_order_release);
}

void SetFollowSink(IChangeSink* sink) {
    followSink.store(sink, std::memory_order_release);
}

IChangeSink* PublishSink() {
    return publishSink.load(std::memory_order_acquire);
}

IChangeSink* FollowSink() {
    return followSink.load(std::memory_order_acquire);
}

}  // namespace bTreeHandling
