#pragma once
// Internal to the unit: the nodes a read asked a shared store about and did not find (or found
// without the revision it wanted), each remembered for one poll interval so that reads of it
// answer from memory meanwhile: the follower brings a change made elsewhere in within that time
// anyway. At most `capacity` nodes are remembered; when more miss within an interval, the oldest
// are forgotten first (their reads ask the store again). Safe to use from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace bTreeHandling {

class recentMisses {
  public:
    using clock = std::chrono::steady_clock;

    explicit recentMisses(std::size_t capacity) : capacity_(capacity) {}

    void Note(std::int64_t nodeID, clock::time_point now, clock::duration interval);
    // Whether the node missed within the interval before `now`.
    bool Recent(std::int64_t nodeID, clock::time_point now) const;
    std::size_t Size() const;

  private:
    // Drops what expired, and the oldest beyond capacity - 1; the caller holds lock_.
    void makeRoom(clock::time_point now);

    const std::size_t capacity_;
    mutable std::mutex lock_;
    // Expiry by node, and the notes in the order they expire (all share the interval), with
    // the expiry each had: a node noted again has an older note that no longer counts.
    std::unordered_map<std::int64_t, clock::time_point> until_;
    std::deque<std::pair<std::int64_t, clock::time_point>> order_;
};

// The misses of the process-wide tree.
recentMisses& ReadMisses();

}  // namespace bTreeHandling
