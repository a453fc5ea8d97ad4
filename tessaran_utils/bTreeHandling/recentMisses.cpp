/*
 * Remembers, for a limited time, which nodes missed, using a map that holds each node's current
 * expiry and a queue that holds the notes in order. Note makes room and then writes both, Recent
 * reads the map alone, and one mutex guards both.
 */
#include "tessaran_utils/bTreeHandling/recentMisses.hpp"

namespace bTreeHandling {
namespace {

// About 64 bytes a node: a few MB at most, however many keys clients make up.
constexpr std::size_t kReadMissesKept = 65536;

}  // namespace

void recentMisses::Note(std::int64_t nodeID, clock::time_point now, clock::duration interval) {
    std::lock_guard guard(lock_);
    makeRoom(now);
    const clock::time_point until = now + interval;
    until_[nodeID] = until;
    order_.emplace_back(nodeID, until);
}

bool recentMisses::Recent(std::int64_t nodeID, clock::time_point now) const {
    std::lock_guard guard(lock_);
    const auto found = until_.find(nodeID);
    return found != until_.end() && now < found->second;
}

std::size_t recentMisses::Size() const {
    std::lock_guard guard(lock_);
    return until_.size();
}

void recentMisses::makeRoom(clock::time_point now) {
    while (!order_.empty() && (order_.front().second <= now || order_.size() >= capacity_)) {
        const auto [nodeID, until] = order_.front();
        order_.pop_front();
        const auto found = until_.find(nodeID);
        // A node noted at 0 s and 3 s for 5 s has notes expiring at 5 and 8; popping the first
        // must keep the map's 8.
        if (found != until_.end() && found->second == until) {
            until_.erase(found);
        }
    }
}

recentMisses& ReadMisses() {
    static recentMisses misses(kReadMissesKept);
    return misses;
}

}  // namespace bTreeHandling
