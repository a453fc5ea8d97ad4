#pragma once
// The change feed: a bounded window of the recent changes the tree made visible, each at a
// position of one sequence that grows strictly across all keys, and the readers that follow it,
// as long-polls waiting for a change or as event streams.
//
// Thread model: writers tell of changes under their node's write lock (see
// bTreeHandling::IChangeSink); each takes the feed's mutex only to append to the window. One
// fan-out thread serves every reader that waits: it wakes on new changes (or its next deadline),
// copies the new part of the window under the mutex, encodes each change once per form into a
// shared buffer and queues that buffer to every stream that wants it, without a copy per reader.
// Readers' connections wait in the HTTP layer without a thread (see platform::http::OpenReply).
// A stream's queue is bounded: a reader whose queue stays full for longer than the stall time, or
// who falls out of the window, gets a last event that says so and the stream ends.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/openReply.hpp"
#include "tessaran_utils/bTreeHandling/changeSink.hpp"
#include "tessaran_utils/changeFeed/feedText.hpp"

namespace changeFeed {

struct feedSettings {
    std::size_t window = 100000;              // changes held
    std::size_t streamBufferBytes = 1 << 20;  // queued for one stream at most
    std::chrono::milliseconds keepAlive{15000};
    std::chrono::milliseconds stall{1000};
};

struct feedQuery {
    std::optional<position> since;  // none: from the oldest change held
    std::string prefix;             // only keys that start with it
    std::size_t limit = 1000;       // entries of a listing at most
    bool withDocuments = false;
};

// A listing or its refusal: the status (200, 400 or 410) and the JSON body.
struct feedReply {
    int status = 200;
    std::string body;
    bool empty = false;  // a listing without entries
};

class feed final : public bTreeHandling::IChangeSink {
  public:
    feed(feedSettings settings, std::uint64_t epoch);
    feed(const feed&) = delete;
    feed& operator=(const feed&) = delete;
    ~feed() override;

    void Published(const bTreeHandling::visibleChange& change) override;
    // Starts a new epoch with an empty window: every reader must resync.
    void Lost() override;

    // The changes after since, or the refusal of since.
    feedReply List(const feedQuery& query);
    // The refusal of since, when it has one.
    std::optional<feedReply> Refusal(const feedQuery& query);
    // Answers the deferred reply with the listing as soon as a change after since matches, or
    // empty once `wait` is over.
    void Wait(const feedQuery& query, std::chrono::milliseconds wait,
              std::shared_ptr<platform::http::OpenReply> reply);
    // Streams the changes after since to the reply as events until the reader leaves.
    void Follow(const feedQuery& query, std::shared_ptr<platform::http::OpenReply> reply);

    // The position of the newest change (n 0: none yet).
    position Newest();

  private:
    using clock = std::chrono::steady_clock;
    struct reader;
    struct round;

    // Under mutex_: n of the position before the oldest change held.
    std::uint64_t beforeOldestLocked() const { return newest_ - window_.size(); }
    std::optional<feedReply> refusalLocked(const feedQuery& query) const;
    std::string goneBody(position since, std::string_view why) const;
    void add(std::shared_ptr<reader> waiting);

    void run();
    // Copies the part of the window that the readers have not seen; false when nothing waits.
    bool collect(round& work);
    void serveStream(round& work, reader& stream, bool& behind);
    bool serveWaiter(round& work, reader& waiter);
    void endAll(std::uint64_t lostEpoch);
    void keepAlive();
    clock::time_point nextWake(bool behind) const;

    const feedSettings settings_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t epoch_;
    std::uint64_t newest_ = 0;
    std::deque<entry> window_;
    std::vector<std::shared_ptr<reader>> incoming_;
    bool dirty_ = false;
    bool sleeping_ = false;
    bool stop_ = false;
    std::optional<std::uint64_t> lost_;  // the epoch that ended, until the fan-out saw it

    // The fan-out thread's own.
    std::vector<std::shared_ptr<reader>> streams_;
    std::vector<std::shared_ptr<reader>> waiters_;
    clock::time_point nextKeepAlive_;
    platform::http::SharedBytes keepAliveBytes_;

    std::thread fanOut_;
};

// The epoch of a new feed: random, so that a position of an earlier life is told apart.
std::uint64_t NewEpoch();

// The process-wide feed: started once, before serving, when the route is configured; it then
// hears of the tree's changes (or of the shared store's, through the follower).
feed& StartProcessFeed(const feedSettings& settings, bool sharedStore);
feed* ProcessFeed();

}  // namespace changeFeed
