/*
 * Holds recent changes in a bounded deque under one mutex and serves them to readers in two ways.
 * List answers from the deque at once, while Wait and Follow hand a reader to the single fan-out
 * thread through incoming_. That thread's loop in run() takes in the new readers, ends those of a
 * lost epoch, copies what the rest still need with collect(), and then encodes and writes the
 * changes without holding the mutex. Within an epoch the numbers n run without gaps, so an entry's
 * place in the window or in a round's copy is found by subtraction.
 */
#include "tessaran_utils/changeFeed/changeFeed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <utility>

#include "platform/json/writer.hpp"
#include "platform/process/process.hpp"

namespace changeFeed {
namespace {

constexpr const char* kGoneDescription =
    "Resync: list the keys, then follow the feed from earliest_position";
constexpr const char* kBeforeWindow =
    "The position is older than the changes the feed holds -> ({})";
constexpr const char* kOtherEpoch = "The position is of another epoch of the feed -> ({})";
constexpr const char* kAhead = "The position was never handed out by the feed -> ({})";
constexpr const char* kBadPosition = "Please check the query parameters";
// Entries one round of the fan-out copies at most, so that a reader far behind catches up over
// several rounds without holding the writers up.
constexpr std::size_t kRoundEntries = 4096;
// How soon a round follows one that left a reader behind.
constexpr auto kBehindRetry = std::chrono::milliseconds(20);
constexpr int kGone = 410;
constexpr int kBadRequest = 400;

// A 410 passes `earliest`, so the reader learns where to resume; a 400 leaves it out and the body
// has no such field.
std::string errorEnvelope(int status, std::string_view description, std::string_view text,
                          const std::optional<std::string>& earliest) {
    platform::json::Writer json;
    json.BeginObject();
    json.Key("status_code");
    json.Int(status);
    json.Key("description");
    json.String(description);
    json.Key("original_error_message");
    json.String(text);
    if (earliest) {
        json.Key("earliest_position");
        json.String(*earliest);
    }
    json.EndObject();
    return json.Release();
}

bool matches(const entry& change, std::string_view prefix) {
    return change.keyName.starts_with(prefix);
}

// `last` is passed separately because it can lie beyond the last entry in `found`, when later
// changes did not match the prefix.
std::string listingBody(std::uint64_t epoch, const std::vector<const entry*>& found,
                        bool withDocuments, position last) {
    std::string out = "{\"changes\":[";
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        AppendEntryJson(out, epoch, *found[i], withDocuments);
    }
    out += "],\"last_position\":\"";
    out += FormatPosition(last);
    out += "\"}";
    return out;
}

feed* processFeed = nullptr;

}  // namespace

// A reader that waits: a stream, or a long-poll until its deadline.
struct feed::reader {
    // Null once the stream has ended; run() erases such streams after serving them all.
    std::shared_ptr<platform::http::OpenReply> reply;
    feedQuery query;
    // The epoch at the time the reader joined; last and named may be compared only with numbers of
    // this epoch.
    std::uint64_t epoch = 0;
    std::uint64_t last = 0;   // n of the last change it was shown or passed over
    std::uint64_t named = 0;  // n of the last id a stream sent
    bool stream = false;
    clock::time_point deadline{};
    // A stream whose queue is full: since when, and what had been sent then.
    bool full = false;
    clock::time_point fullSince{};
    std::uint64_t sentWhenFull = 0;
};

// The part of the window one fan-out round serves, with each change's encodings made once.
struct feed::round {
    std::uint64_t epoch = 0;
    std::uint64_t beforeOldest = 0;  // n before the oldest change held
    std::uint64_t newest = 0;
    std::uint64_t from = 0;  // changes copies the window after this n
    std::vector<entry> changes;
    std::vector<platform::http::SharedBytes> events[2];  // per change, without and with documents
    platform::http::SharedBytes all[2];                  // every change's event back to back
    clock::time_point now;

    // Valid for from < n <= end() only. With from 10 and three changes, n 11 to 13 map to indexes
    // 0 to 2.
    const entry* at(std::uint64_t n) const { return &changes[n - from - 1]; }
    std::uint64_t end() const { return from + changes.size(); }
    const platform::http::SharedBytes& event(std::uint64_t n, bool withDocuments) {
        auto& cached = events[withDocuments ? 1 : 0][n - from - 1];
        if (!cached) {
            std::string text;
            AppendEntryEvent(text, epoch, *at(n), withDocuments);
            cached = std::make_shared<const std::string>(std::move(text));
        }
        return cached;
    }
    // One buffer for the whole round, so a stream that wants every change costs a single write.
    const platform::http::SharedBytes& allEvents(bool withDocuments) {
        auto& cached = all[withDocuments ? 1 : 0];
        if (!cached) {
            std::string text;
            for (const entry& change : changes) {
                AppendEntryEvent(text, epoch, change, withDocuments);
            }
            cached = std::make_shared<const std::string>(std::move(text));
        }
        return cached;
    }
};

std::uint64_t NewEpoch() {
    std::random_device source;
    return (static_cast<std::uint64_t>(source()) << 32) ^ source();
}

// The thread starts in the body, after every member that run() reads has been initialised.
feed::feed(feedSettings settings, std::uint64_t epoch)
    : settings_(settings),
      epoch_(epoch),
      nextKeepAlive_(clock::now() + settings.keepAlive),
      keepAliveBytes_(std::make_shared<const std::string>(kKeepAliveComment)) {
    fanOut_ = platform::process::Spawn([this] { run(); });
}

// stop_ is set under the mutex so that the thread cannot check it, miss the notification and then
// sleep on.
feed::~feed() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    fanOut_.join();
}

// One entry comes in per call, so dropping one keeps the bound. With a window of 3, the fourth
// change leaves 2 to 4 held and beforeOldestLocked() gives 4 - 3 = 1. The notification is skipped
// while the thread is busy, since it checks dirty_ under the same mutex before it sleeps again.
void feed::Published(const bTreeHandling::visibleChange& change) {
    std::unique_lock lock(mutex_);
    window_.push_back({++newest_, change.keyName, change.clear, change.revNbr, change.revision});
    if (window_.size() > settings_.window) {
        window_.pop_front();
    }
    dirty_ = true;
    const bool wake = sleeping_;
    lock.unlock();
    if (wake) {
        wake_.notify_one();
    }
}

void feed::Lost() {
    {
        std::lock_guard lock(mutex_);
        // The old epoch is kept for run(), which ends its readers. newest_ and window_ are reset
        // together, as beforeOldestLocked() subtracts one from the other and must not wrap.
        lost_ = epoch_;
        epoch_ = NewEpoch();
        newest_ = 0;
        window_.clear();
        dirty_ = true;
    }
    wake_.notify_one();
}

position feed::Newest() {
    std::lock_guard lock(mutex_);
    return {epoch_, newest_};
}

// Reads epoch_ and the window, so the caller holds mutex_. `why` is a format string picked at run
// time, hence fmt::runtime, and gets one argument.
std::string feed::goneBody(position since, std::string_view why) const {
    return errorEnvelope(kGone, kGoneDescription,
                         fmt::format(fmt::runtime(why), FormatPosition(since)),
                         FormatPosition({epoch_, beforeOldestLocked()}));
}

// The epoch is compared first, because n means nothing across epochs. If the window holds 5 to 8,
// then 4 to 8 are accepted (4 means that 5 comes next, 8 that nothing is new), 3 gets 410 and 9
// gets 400.
std::optional<feedReply> feed::refusalLocked(const feedQuery& query) const {
    if (!query.since) {
        return std::nullopt;
    }
    const position since = *query.since;
    if (since.epoch != epoch_) {
        return feedReply{kGone, goneBody(since, kOtherEpoch)};
    }
    if (since.n > newest_) {
        return feedReply{kBadRequest,
                         errorEnvelope(kBadRequest, kBadPosition,
                                       fmt::format(kAhead, FormatPosition(since)), std::nullopt)};
    }
    if (since.n < beforeOldestLocked()) {
        return feedReply{kGone, goneBody(since, kBeforeWindow)};
    }
    return std::nullopt;
}

std::optional<feedReply> feed::Refusal(const feedQuery& query) {
    std::lock_guard lock(mutex_);
    return refusalLocked(query);
}

feedReply feed::List(const feedQuery& query) {
    std::vector<entry> found;
    std::uint64_t epoch = 0;
    std::uint64_t last = 0;
    {
        std::lock_guard lock(mutex_);
        if (auto refusal = refusalLocked(query)) {
            return *refusal;
        }
        epoch = epoch_;
        const std::uint64_t before = beforeOldestLocked();
        const std::uint64_t start = query.since ? query.since->n : before;
        // Without a cut at the limit, the reader is moved past changes that did not match, so its
        // next call does not scan them again.
        last = newest_;
        // The refusal check has put start between before and newest_, so the iterator stays in
        // range. With 5 to 8 held and since 6, the offset is 6 - 4 = 2 and the listing begins at
        // 7.
        for (auto it = window_.begin() + static_cast<std::ptrdiff_t>(start - before);
             it != window_.end(); ++it) {
            if (!matches(*it, query.prefix)) {
                continue;
            }
            found.push_back(*it);
            if (found.size() == query.limit) {
                // A full listing stops at its last entry, so the next call from that position
                // continues without a gap.
                last = it->n;
                break;
            }
        }
    }
    // The entries were copied under the mutex and are encoded after its release, so that writers
    // don't wait for it. `found` must not grow from here on, as `listed` points into it.
    std::vector<const entry*> listed;
    listed.reserve(found.size());
    for (const entry& change : found) {
        listed.push_back(&change);
    }
    return {200, listingBody(epoch, listed, query.withDocuments, {epoch, last}), found.empty()};
}

// Takes only n from since and stamps the current epoch on the reader, so since must have passed
// Refusal before.
void feed::add(std::shared_ptr<reader> waiting) {
    {
        std::lock_guard lock(mutex_);
        waiting->epoch = epoch_;
        waiting->last = waiting->query.since ? waiting->query.since->n : beforeOldestLocked();
        waiting->named = waiting->last;
        incoming_.push_back(std::move(waiting));
        dirty_ = true;
    }
    wake_.notify_one();
}

void feed::Wait(const feedQuery& query, std::chrono::milliseconds wait,
                std::shared_ptr<platform::http::OpenReply> reply) {
    auto waiter = std::make_shared<reader>();
    waiter->reply = std::move(reply);
    waiter->query = query;
    // Only long-polls get a deadline; nextWake() looks at waiters_ alone, so a stream's default
    // deadline is never read.
    waiter->deadline = clock::now() + wait;
    add(std::move(waiter));
}

void feed::Follow(const feedQuery& query, std::shared_ptr<platform::http::OpenReply> reply) {
    auto stream = std::make_shared<reader>();
    stream->reply = std::move(reply);
    stream->query = query;
    stream->stream = true;
    add(std::move(stream));
}

void feed::run() {
    bool behind = false;
    for (;;) {
        round work;
        {
            std::unique_lock lock(mutex_);
            sleeping_ = true;
            // Also returns on the timeout with neither flag set; that round serves due deadlines,
            // keep-alives and streams that were left behind.
            wake_.wait_until(lock, nextWake(behind), [this] { return stop_ || dirty_; });
            sleeping_ = false;
            if (stop_) {
                return;
            }
            // Cleared under the mutex before the window is copied: a change that arrives later
            // sets it again and brings another round.
            dirty_ = false;
            std::move(incoming_.begin(), incoming_.end(), std::back_inserter(streams_));
            incoming_.clear();
            // Comes after the new readers were taken in, so that those who joined before the loss
            // are ended too. lost_ is reset before the unlock, so a loss reported meanwhile is not
            // wiped out. The lock is released because endAll() takes mutex_ itself, which would
            // deadlock.
            if (lost_) {
                const std::uint64_t lost = *lost_;
                lost_.reset();
                lock.unlock();
                endAll(lost);
                lock.lock();
            }
        }
        // Readers came in through streams_; sort the long-polls out.
        auto firstWaiter = std::stable_partition(streams_.begin(), streams_.end(),
                                                 [](const auto& r) { return r->stream; });
        std::move(firstWaiter, streams_.end(), std::back_inserter(waiters_));
        streams_.erase(firstWaiter, streams_.end());
        behind = false;
        if (collect(work)) {
            for (auto& stream : streams_) {
                serveStream(work, *stream, behind);
            }
            std::erase_if(streams_, [](const auto& r) { return r->reply == nullptr; });
            std::erase_if(waiters_, [&](const auto& r) { return serveWaiter(work, *r); });
        }
        // Has to follow the erasing above, since it uses the reply of every stream left.
        keepAlive();
    }
}

// Copies from the position of the slowest reader of the current epoch, but not from before the
// window. If 101 to 10000 are held and the slowest reader is at 90, from becomes 100 and the copy
// spans 101 to 4196; later rounds bring the rest.
bool feed::collect(round& work) {
    work.now = clock::now();
    if (streams_.empty() && waiters_.empty()) {
        return false;
    }
    std::lock_guard lock(mutex_);
    work.epoch = epoch_;
    work.beforeOldest = beforeOldestLocked();
    work.newest = newest_;
    std::uint64_t from = work.newest;
    for (const auto* readers : {&streams_, &waiters_}) {
        for (const auto& r : *readers) {
            if (r->epoch == epoch_) {
                from = std::min(from, r->last);
            }
        }
    }
    work.from = std::max(from, work.beforeOldest);
    const std::uint64_t count = std::min<std::uint64_t>(work.newest - work.from, kRoundEntries);
    const auto first = window_.begin() + static_cast<std::ptrdiff_t>(work.from - work.beforeOldest);
    work.changes.assign(first, first + static_cast<std::ptrdiff_t>(count));
    work.events[0].resize(count);
    work.events[1].resize(count);
    return true;
}

// Queues the changes after the stream's last one that fit its buffer; ends a stream whose
// reader left, fell out of the window or stalled with a full buffer.
void feed::serveStream(round& work, reader& stream, bool& behind) {
    platform::http::OpenReply& reply = *stream.reply;
    if (reply.Closed()) {
        stream.reply = nullptr;
        return;
    }
    if (stream.epoch != work.epoch) {
        return;  // ended by the next round
    }
    const bool withDocuments = stream.query.withDocuments;
    // Clearing stream.reply may destroy the object that `reply` refers to, so a caller must return
    // right after this.
    const auto overflow = [&] {
        reply.Write(
            std::make_shared<const std::string>(OverflowEvent({stream.epoch, stream.last})));
        reply.End();
        stream.reply = nullptr;
    };
    // A stream at 90 when 100 is the number before the oldest has missed 91 to 100. It must end
    // here: at(91) would index outside the round's copy.
    if (stream.last < work.beforeOldest) {
        overflow();
        return;
    }
    const std::size_t queued = reply.Queued();
    std::size_t room =
        settings_.streamBufferBytes > queued ? settings_.streamBufferBytes - queued : 0;
    bool full = false;
    // Applies only to a stream that starts exactly where the copy does and filters nothing. If the
    // whole round does not fit its room, the loop below sends the part that does.
    if (stream.last == work.from && stream.query.prefix.empty() && !work.changes.empty() &&
        work.allEvents(withDocuments)->size() <= room) {
        reply.Write(work.allEvents(withDocuments));
        stream.last = work.end();
        stream.named = stream.last;
    }
    for (std::uint64_t n = stream.last + 1; n <= work.end(); ++n) {
        if (!matches(*work.at(n), stream.query.prefix)) {
            // Moves on without touching `named`; keepAlive() later tells the reader of the gap
            // between the two.
            stream.last = n;
            continue;
        }
        const auto& event = work.event(n, withDocuments);
        // Stops at the first event that does not fit, even if a later one would, to keep the
        // order; `last` stays before it and the next round tries again.
        if (event->size() > room) {
            full = true;
            break;
        }
        room -= event->size();
        reply.Write(event);
        stream.last = n;
        stream.named = n;
    }
    if (stream.last < work.newest) {
        behind = true;
    }
    if (!full) {
        stream.full = false;
        return;
    }
    const std::uint64_t sent = reply.Sent();
    // The stall time restarts whenever Sent() has changed. With a stall of 1000 ms, a stream full
    // since 0 ms ends at about 1000 ms, but if Sent() changed at 600 ms it has until about 1600
    // ms. A full stream also sets `behind`, so it is looked at again soon.
    if (!stream.full || sent != stream.sentWhenFull) {
        stream.full = true;
        stream.fullSince = work.now;
        stream.sentWhenFull = sent;
        return;
    }
    if (work.now - stream.fullSince >= settings_.stall) {
        overflow();
    }
}

// True when the long-poll was answered (or its reader left).
bool feed::serveWaiter(round& work, reader& waiter) {
    platform::http::OpenReply& reply = *waiter.reply;
    if (reply.Closed()) {
        return true;
    }
    if (waiter.epoch != work.epoch) {
        return false;  // answered by the next round
    }
    if (waiter.last < work.beforeOldest) {
        std::string body;
        {
            // collect() has released the mutex, and goneBody() needs it for the current epoch and
            // window; the reply is written after its release.
            std::lock_guard lock(mutex_);
            body = goneBody(position{waiter.epoch, waiter.last}, kBeforeWindow);
        }
        reply.Write(std::make_shared<const std::string>(std::move(body)));
        reply.End(kGone);
        return true;
    }
    std::vector<const entry*> found;
    for (std::uint64_t n = waiter.last + 1; n <= work.end(); ++n) {
        // Advances over changes that don't match as well, so a long-poll on a quiet prefix keeps
        // up with the window and is not refused as too old.
        waiter.last = n;
        if (matches(*work.at(n), waiter.query.prefix)) {
            found.push_back(work.at(n));
            if (found.size() == waiter.query.limit) {
                break;
            }
        }
    }
    // The first match answers at once, without waiting for the limit to fill. Past the deadline
    // the listing is empty, but its last_position still covers what was passed over.
    if (found.empty() && work.now < waiter.deadline) {
        return false;
    }
    reply.Write(std::make_shared<const std::string>(
        listingBody(work.epoch, found, waiter.query.withDocuments, {work.epoch, waiter.last})));
    reply.End(200);
    return true;
}

// The epoch ended: streams end (their reader resumes and is told to resync), long-polls are
// answered 410.
void feed::endAll(std::uint64_t lostEpoch) {
    // Runs without mutex_ held, before long-polls are sorted out of streams_, hence the check of
    // r->stream. Readers who joined after the loss carry the new epoch and are kept.
    for (const auto* readers : {&streams_, &waiters_}) {
        for (const auto& r : *readers) {
            if (r->epoch != lostEpoch) {
                continue;
            }
            if (r->stream) {
                r->reply->Write(
                    std::make_shared<const std::string>(OverflowEvent({r->epoch, r->last})));
                r->reply->End();
                continue;
            }
            std::string body;
            {
                std::lock_guard lock(mutex_);
                body = goneBody(position{r->epoch, r->last}, kOtherEpoch);
            }
            r->reply->Write(std::make_shared<const std::string>(std::move(body)));
            r->reply->End(kGone);
        }
    }
    const auto ended = [lostEpoch](const auto& r) { return r->epoch == lostEpoch; };
    std::erase_if(streams_, ended);
    std::erase_if(waiters_, ended);
}

void feed::keepAlive() {
    const auto now = clock::now();
    if (now < nextKeepAlive_) {
        return;
    }
    nextKeepAlive_ = now + settings_.keepAlive;
    for (const auto& stream : streams_) {
        // A stream with no room is skipped until the next interval; unsent data is queued for it
        // already.
        if (stream->reply->Queued() + kKeepAliveComment.size() > settings_.streamBufferBytes) {
            continue;
        }
        // If a stream's last event was 12 and it has since passed over changes up to 40, the two
        // differ and an id for 40 is sent; otherwise the shared comment is enough.
        if (stream->named == stream->last) {
            stream->reply->Write(keepAliveBytes_);
            continue;
        }
        // The changes passed over since the last event (of other keys) are named by an id without
        // data, which no event fires for but which a browser resumes from.
        stream->named = stream->last;
        stream->reply->Write(std::make_shared<const std::string>(
            "id: " + FormatPosition({stream->epoch, stream->last}) + "\n" +
            std::string(kKeepAliveComment)));
    }
}

// Uses only the fan-out thread's own members. collect() reads the time after the wake-up, so a
// waiter whose deadline caused it is found due.
feed::clock::time_point feed::nextWake(bool behind) const {
    clock::time_point next = nextKeepAlive_;
    if (behind) {
        next = std::min(next, clock::now() + kBehindRetry);
    }
    for (const auto& waiter : waiters_) {
        next = std::min(next, waiter->deadline);
    }
    return next;
}

feed& StartProcessFeed(const feedSettings& settings, bool sharedStore) {
    // Never deleted: the sink registered below keeps being called through this pointer. Only one
    // of the two sinks is set.
    processFeed = new feed(settings, NewEpoch());
    if (sharedStore) {
        bTreeHandling::SetFollowSink(processFeed);
    } else {
        bTreeHandling::SetPublishSink(processFeed);
    }
    return *processFeed;
}

// Null until StartProcessFeed has run.
feed* ProcessFeed() {
    return processFeed;
}

}  // namespace changeFeed
