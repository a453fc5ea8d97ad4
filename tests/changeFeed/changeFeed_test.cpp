// The change feed's window, positions and refusals, and its readers: long-polls answered when a
// change comes or at their deadline, streams fed from shared buffers, slow streams ended.
#include "tessaran_utils/changeFeed/changeFeed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessaran_utils/bTreeHandling/metaData.hpp"

namespace {

using changeFeed::feed;
using changeFeed::feedQuery;
using changeFeed::feedSettings;
using changeFeed::position;
using platform::http::OpenReply;
using namespace std::chrono_literals;

// Drives a feed by publishing changes to it and checks what its readers get: listings return at
// once, while long-polls and streams are answered through an OpenReply that the tests drain as a
// connection would. Positions pair this fixed epoch with a number that starts at 1 and grows by
// one per published change, so the expected texts can be written out in full. Replies are filled
// while the test runs on, so the tests poll with a deadline or sleep briefly before they look.
constexpr std::uint64_t kEpoch = 0xabcdef0123456789;
// The same value as positions print it: 16 lower-case hex digits.
const std::string kEpochText = "abcdef0123456789";

// Key names live as long as the feed does.
const std::vector<std::string>& names() {
    static const std::vector<std::string> all = {"alpha", "beta", "alpine", "gamma"};
    return all;
}

// The key is given by its index in names(): 0 alpha, 1 beta, 2 alpine, 3 gamma. Alpha and alpine
// share the prefix "al", which the prefix tests rely on.
bTreeHandling::visibleChange append(std::size_t name, std::int64_t revNbr, const std::string& doc) {
    return {.keyName = names()[name],
            .clear = false,
            .revNbr = revNbr,
            .revision = bTreeHandling::NewDataModel(bTreeHandling::NewMetaData("1.2.3.4:5"), doc)};
}

// A clear carries no revision, hence the number -1 and the empty model; its event shows neither a
// revision nor a document.
bTreeHandling::visibleChange clear(std::size_t name) {
    return {.keyName = names()[name], .clear = true, .revNbr = -1, .revision = {}};
}

// Builds the text by hand instead of calling FormatPosition, so that the expected values do not
// depend on the code under test: at(42) is "abcdef0123456789-42".
std::string at(std::uint64_t n) {
    return kEpochText + "-" + std::to_string(n);
}

// What the connection would take from an open reply, taken as a test reads it.
struct drained {
    std::string text;
    std::vector<const std::string*> pieces;
    bool ended = false;
    int status = 0;
};

// Takes what is queued at this moment, without waiting, and reports the byte count back through
// Delivered, as a connection does once it has written the bytes. The text may be empty.
drained drain(OpenReply& reply) {
    OpenReply::Taken taken = reply.Take();
    drained out{.text = {}, .pieces = {}, .ended = taken.ended, .status = taken.status};
    std::size_t bytes = 0;
    for (const auto& piece : taken.bytes) {
        out.text += *piece;
        out.pieces.push_back(piece.get());
        bytes += piece->size();
    }
    reply.Delivered(bytes);
    return out;
}

// Drains the reply until `done` holds for all it got, within a bounded time.
template <typename Done>
drained drainUntil(OpenReply& reply, Done done) {
    // Collects over many drains, so `done` sees the whole text so far and not just the latest
    // piece. On a timeout it returns what it has and reports nothing itself; the caller's
    // expectations then fail on the incomplete text.
    drained all;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        drained more = drain(reply);
        all.text += more.text;
        all.ended = all.ended || more.ended;
        // The status is taken from the drain that saw the end; those before it do not overwrite
        // the one kept.
        all.status = more.ended ? more.status : all.status;
        if (done(all)) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    return all;
}

// Settings in which just the window matters: 1 MiB per stream is more than these tests queue, and
// a keep-alive after 15s lies beyond the 10s that drainUntil waits. Tests of the other limits
// change the fields they need.
feedSettings small(std::size_t window) {
    return {.window = window, .streamBufferBytes = 1 << 20, .keepAlive = 15s, .stall = 1s};
}

TEST(ChangeFeed, PositionsRoundTripAndMalformedOnesAreRefused) {
    EXPECT_EQ(changeFeed::FormatPosition({kEpoch, 42}), at(42));
    const auto parsed = changeFeed::ParsePosition(at(42));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->epoch, kEpoch);
    EXPECT_EQ(parsed->n, 42U);
    // Each entry breaks one rule of the format: a missing part, upper-case hex, 15 digits in place
    // of 16, a leading zero in the number, or a stray character after or before it.
    for (const std::string bad :
         {"", "abcdef0123456789", "abcdef0123456789-", "ABCDEF0123456789-1", "abcdef012345678-1",
          "abcdef0123456789-01", "abcdef0123456789-1x", "abcdef0123456789--1", "x"}) {
        EXPECT_FALSE(changeFeed::ParsePosition(bad)) << bad;
    }
}

// The four changes take positions 1 to 4 in the order they are published; the expected bodies
// below build on that.
TEST(ChangeFeed, ListsChangesAfterAPositionWithPrefixLimitAndDocuments) {
    feed changes(small(100), kEpoch);
    changes.Published(append(0, 0, "{\"a\":1}"));
    changes.Published(append(1, 0, "{\"b\":\"<\"}"));
    changes.Published(append(2, 0, "null"));
    changes.Published(clear(0));
    const std::string e1 =
        "{\"position\":\"" + at(1) + "\",\"kind\":\"append\",\"key\":\"alpha\",\"revision\":0}";
    const std::string e3 =
        "{\"position\":\"" + at(3) + "\",\"kind\":\"append\",\"key\":\"alpine\",\"revision\":0}";
    const std::string e4 = "{\"position\":\"" + at(4) + "\",\"kind\":\"clear\",\"key\":\"alpha\"}";
    struct listingCase {
        feedQuery query;
        std::string body;
    };
    // last_position is where the next listing should go on. With prefix "alp" and limit 2 the
    // listing is full at position 3, so it names 3 and change 4 is still to come. With "gam"
    // nothing matches, yet it names 4, so that a reader does not scan the same changes again. The
    // document case shows that stored bytes go out as they are, with "<" not escaped.
    const std::vector<listingCase> cases = {
        {feedQuery{}, "{\"changes\":[" + e1 + ",{\"position\":\"" + at(2) +
                          "\",\"kind\":\"append\",\"key\":\"beta\",\"revision\":0}," + e3 + "," +
                          e4 + "],\"last_position\":\"" + at(4) + "\"}"},
        {{.since = position{kEpoch, 2}, .prefix = "", .limit = 1000, .withDocuments = false},
         "{\"changes\":[" + e3 + "," + e4 + "],\"last_position\":\"" + at(4) + "\"}"},
        {{.since = std::nullopt, .prefix = "alp", .limit = 2, .withDocuments = false},
         "{\"changes\":[" + e1 + "," + e3 + "],\"last_position\":\"" + at(3) + "\"}"},
        {{.since = std::nullopt, .prefix = "gam", .limit = 1000, .withDocuments = false},
         "{\"changes\":[],\"last_position\":\"" + at(4) + "\"}"},
        {{.since = position{kEpoch, 4}, .prefix = "", .limit = 1000, .withDocuments = false},
         "{\"changes\":[],\"last_position\":\"" + at(4) + "\"}"},
        {{.since = position{kEpoch, 1}, .prefix = "be", .limit = 1000, .withDocuments = true},
         "{\"changes\":[{\"position\":\"" + at(2) +
             "\",\"kind\":\"append\",\"key\":\"beta\",\"revision\":0,\"document\":{\"b\":\"<\"}}],"
             "\"last_position\":\"" +
             at(4) + "\"}"},
    };
    for (const auto& c : cases) {
        const auto reply = changes.List(c.query);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.body);
    }
}

// Five changes in a window of three leave positions 3, 4 and 5. The earliest position is still 2,
// because a position means "after this one": a reader at 2 needs 3 next, which is held, while a
// reader at 1 needs 2, which is gone.
TEST(ChangeFeed, RefusesPositionsOutsideTheWindowOfAnotherEpochOrAhead) {
    feed changes(small(3), kEpoch);
    for (std::int64_t r = 0; r < 5; ++r) {
        changes.Published(append(0, r, "{}"));
    }
    const std::string gone =
        "\"description\":\"Resync: list the keys, then follow the feed from earliest_position\"";
    struct refusalCase {
        position since;
        int status;
        std::string text;
    };
    const std::vector<refusalCase> cases = {
        {{kEpoch, 1},
         410,
         "{\"status_code\":410," + gone +
             ",\"original_error_message\":\"The position is older than the changes the feed "
             "holds -\\u003e (" +
             at(1) + ")\",\"earliest_position\":\"" + at(2) + "\"}"},
        {{1, 1},
         410,
         "{\"status_code\":410," + gone +
             ",\"original_error_message\":\"The position is of another epoch of the feed "
             "-\\u003e (0000000000000001-1)\",\"earliest_position\":\"" +
             at(2) + "\"}"},
        {{kEpoch, 6},
         400,
         "{\"status_code\":400,\"description\":\"Please check the query parameters\","
         "\"original_error_message\":\"The position was never handed out by the feed -\\u003e (" +
             at(6) + ")\"}"},
    };
    for (const auto& c : cases) {
        const auto reply =
            changes.List({.since = c.since, .prefix = "", .limit = 10, .withDocuments = false});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.text);
    }
    // The edge of the window: position 2 itself is dropped, but nothing after it is missing, so
    // the listing succeeds.
    EXPECT_EQ(
        changes
            .List({.since = position{kEpoch, 2}, .prefix = "", .limit = 10, .withDocuments = false})
            .status,
        200);
}

TEST(ChangeFeed, LongPollIsAnsweredByTheFirstMatchingChangeOrEmptyAtItsEnd) {
    feed changes(small(100), kEpoch);
    changes.Published(append(0, 0, "{}"));
    auto waiting = std::make_shared<OpenReply>(OpenReply::Kind::Deferred);
    // Starts after position 1, so the alpha change already published cannot answer it, and the
    // prefix admits gamma alone.
    changes.Wait(
        {.since = position{kEpoch, 1}, .prefix = "gam", .limit = 10, .withDocuments = false}, 10s,
        waiting);
    changes.Published(append(1, 0, "{}"));
    // Gives the feed time to answer wrongly: the beta change at position 2 does not match and must
    // leave the poll open.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waiting->Closed());
    changes.Published(append(3, 0, "{}"));
    auto answer = drainUntil(*waiting, [](const drained& d) { return d.ended; });
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.text, "{\"changes\":[{\"position\":\"" + at(3) +
                               "\",\"kind\":\"append\",\"key\":\"gamma\",\"revision\":0}],"
                               "\"last_position\":\"" +
                               at(3) + "\"}");

    auto empty = std::make_shared<OpenReply>(OpenReply::Kind::Deferred);
    // Read before Wait is called, so the measured time covers the whole wait and cannot come out
    // shorter than the 100ms asked for.
    const auto start = std::chrono::steady_clock::now();
    changes.Wait({.since = position{kEpoch, 3}, .prefix = "", .limit = 10, .withDocuments = false},
                 100ms, empty);
    answer = drainUntil(*empty, [](const drained& d) { return d.ended; });
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(answer.text, "{\"changes\":[],\"last_position\":\"" + at(3) + "\"}");
}

// The streams start after position 1, so the first alpha change must not show up in their events.
// The third one filters by prefix and asks for documents, so its texts differ and its buffers
// cannot be shared with the other two.
TEST(ChangeFeed, StreamsShareOneBufferPerChangeAndResumeAfterAPosition) {
    feed changes(small(100), kEpoch);
    changes.Published(append(0, 0, "{}"));
    auto first = std::make_shared<OpenReply>(OpenReply::Kind::Stream);
    auto second = std::make_shared<OpenReply>(OpenReply::Kind::Stream);
    auto filtered = std::make_shared<OpenReply>(OpenReply::Kind::Stream);
    const feedQuery fromOne{
        .since = position{kEpoch, 1}, .prefix = "", .limit = 10, .withDocuments = false};
    changes.Follow(fromOne, first);
    changes.Follow(fromOne, second);
    changes.Follow({.since = std::nullopt, .prefix = "be", .limit = 10, .withDocuments = true},
                   filtered);
    // Lets the feed take up the streams before the next changes are published.
    std::this_thread::sleep_for(50ms);
    changes.Published(append(1, 0, "{\"x\":1}"));
    changes.Published(clear(1));
    // The clear is published last and events keep their order, so once it is seen the append
    // before it has arrived too.
    const auto got = [](const drained& d) {
        return d.text.find(":\"clear\"") != std::string::npos;
    };
    // Taken one at a time, so that both see the same batch of the fan-out.
    const drained a = drainUntil(*first, got);
    const drained b = drainUntil(*second, got);
    const std::string events = "id: " + at(2) + "\nevent: append\ndata: {\"position\":\"" + at(2) +
                               "\",\"kind\":\"append\",\"key\":\"beta\",\"revision\":0}\n\n"
                               "id: " +
                               at(3) + "\nevent: clear\ndata: {\"position\":\"" + at(3) +
                               "\",\"kind\":\"clear\",\"key\":\"beta\"}\n\n";
    EXPECT_EQ(a.text, events);
    EXPECT_EQ(b.text, events);
    const drained c = drainUntil(*filtered, got);
    EXPECT_EQ(c.text, "id: " + at(2) + "\nevent: append\ndata: {\"position\":\"" + at(2) +
                          "\",\"kind\":\"append\",\"key\":\"beta\",\"revision\":0,"
                          "\"document\":{\"x\":1}}\n\nid: " +
                          at(3) + "\nevent: clear\ndata: {\"position\":\"" + at(3) +
                          "\",\"kind\":\"clear\",\"key\":\"beta\"}\n\n");
    // One more change: both unfiltered streams are handed the very same buffer.
    changes.Published(append(0, 1, "{}"));
    const auto one = [](const drained& d) { return !d.text.empty(); };
    // Time for the feed to queue the change on both streams, since Take is called once below and
    // does not wait.
    std::this_thread::sleep_for(50ms);
    // Take is used directly and not through drain, so x and y keep their buffers alive; equal
    // addresses then mean one shared buffer and not memory that was reused.
    OpenReply::Taken x = first->Take();
    OpenReply::Taken y = second->Take();
    ASSERT_EQ(x.bytes.size(), 1U);
    ASSERT_EQ(y.bytes.size(), 1U);
    EXPECT_EQ(x.bytes[0].get(), y.bytes[0].get());
    static_cast<void>(one);
}

// Keep-alive comments go to every stream; one whose prefix passed over changes since its last
// event also names the newest of them as its id, so that a browser resumes after them.
TEST(ChangeFeed, KeepAliveNamesThePositionsAPrefixStreamPassedOver) {
    feedSettings settings = small(100);
    // Short enough for several keep-alives to arrive within the time drainUntil allows.
    settings.keepAlive = 50ms;
    feed changes(settings, kEpoch);
    auto all = std::make_shared<OpenReply>(OpenReply::Kind::Stream);
    auto filtered = std::make_shared<OpenReply>(OpenReply::Kind::Stream);
    changes.Follow({}, all);
    changes.Follow({.since = std::nullopt, .prefix = "gam", .limit = 10, .withDocuments = false},
                   filtered);
    changes.Published(append(0, 0, "{}"));
    changes.Published(append(1, 0, "{}"));
    const auto kept = [](const drained& d) { return d.text.ends_with(": keep-alive\n\n"); };
    // A keep-alive can come before or between the two events, so its text alone is not enough: the
    // beta event must have arrived as well.
    const drained a = drainUntil(*all, [&](const drained& d) {
        return kept(d) && d.text.find("\"key\":\"beta\"") != std::string::npos;
    });
    // This stream was sent both changes, so nothing was passed over and the comment follows the
    // last event without an id line.
    EXPECT_TRUE(a.text.ends_with("revision\":0}\n\n: keep-alive\n\n")) << a.text;
    // Alpha and beta are at positions 1 and 2. A keep-alive that falls between them may name 1
    // first, so the drain waits for the one naming 2.
    const std::string named = "id: " + at(2) + "\n: keep-alive\n\n";
    const drained f =
        drainUntil(*filtered, [&](const drained& d) { return d.text.ends_with(named); });
    EXPECT_TRUE(f.text.ends_with(named)) << f.text;
    EXPECT_EQ(f.text.find("event:"), std::string::npos);
    // Nothing passed over since: the plain comment.
    const drained again = drainUntil(*filtered, kept);
    EXPECT_TRUE(again.text.ends_with(": keep-alive\n\n"));
    EXPECT_EQ(again.text.find("id:"), std::string::npos) << again.text;
}

// The stream is not drained until it has closed. An append event here is about 121 bytes, so three
// of them (363) fit in 400 and a fourth does not. The feed must then stop queueing, and end the
// stream once the stall time has passed.
TEST(ChangeFeed, AStalledStreamEndsWithAnOverflowEventAndBoundedQueue) {
    feedSettings settings = small(1000);
    settings.streamBufferBytes = 400;
    settings.stall = 50ms;
    feed changes(settings, kEpoch);
    auto slow = std::make_shared<OpenReply>(OpenReply::Kind::Stream);
    changes.Follow({}, slow);
    for (std::int64_t r = 0; r < 50; ++r) {
        changes.Published(append(0, r, "{}"));
        // The 100 bytes above the limit leave room for the closing overflow event, about 85 bytes
        // long.
        EXPECT_LE(slow->Queued(), 400U + 100U);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Waits for the feed to close the stream by itself; the time limit turns a stream that stays
    // open into a failure and not a hang.
    while (!slow->Closed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(slow->Closed());
    // Closing does not discard the queue: the events sent before and the overflow event can still
    // be taken.
    const drained all = drain(*slow);
    EXPECT_TRUE(all.ended);
    // The overflow names the last change the stream was sent.
    const std::size_t last = all.text.rfind("id: ", all.text.rfind("id: ") - 1);
    const std::string lastId = all.text.substr(last + 4, all.text.find('\n', last) - last - 4);
    EXPECT_TRUE(all.text.ends_with(
        "id: " + lastId + "\nevent: overflow\ndata: {\"last_position\":\"" + lastId + "\"}\n\n"))
        << all.text;
}

TEST(ChangeFeed, ALostEpochEndsStreamsAndAnswersLongPollsGone) {
    feed changes(small(100), kEpoch);
    changes.Published(append(0, 0, "{}"));
    auto stream = std::make_shared<OpenReply>(OpenReply::Kind::Stream);
    auto waiting = std::make_shared<OpenReply>(OpenReply::Kind::Deferred);
    changes.Follow({}, stream);
    changes.Wait({.since = position{kEpoch, 1}, .prefix = "", .limit = 10, .withDocuments = false},
                 10s, waiting);
    // Both readers must be waiting when the epoch is lost, or this would test a late start in
    // place of an interruption.
    std::this_thread::sleep_for(50ms);
    changes.Lost();
    const auto ended = [](const drained& d) { return d.ended; };
    const drained s = drainUntil(*stream, ended);
    // The overflow event still names the old epoch's position: it tells how far this stream had
    // got, not where to resume.
    EXPECT_TRUE(s.text.ends_with("id: " + at(1) + "\nevent: overflow\ndata: {\"last_position\":\"" +
                                 at(1) + "\"}\n\n"));
    const drained w = drainUntil(*waiting, ended);
    EXPECT_EQ(w.status, 410);
    EXPECT_NE(w.text.find("The position is of another epoch of the feed"), std::string::npos);
    // The feed goes on under a new epoch, so positions handed out earlier are refused with 410
    // from now on, as the listing below shows.
    EXPECT_NE(changes.Newest().epoch, kEpoch);
    EXPECT_EQ(
        changes
            .List({.since = position{kEpoch, 1}, .prefix = "", .limit = 10, .withDocuments = false})
            .status,
        410);
}

// Writers on several threads while streams follow: every stream sees every change once, in
// position order, and each key's revisions in order.
TEST(ChangeFeed, ConcurrentWritersAndStreamsSeeEveryChangeOnceInOrder) {
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 500;
    // The window holds far more than the 4 * 500 = 2000 changes, so none drops out. At roughly 130
    // bytes an event, all of them come to about 260000 bytes, below the 1 MiB buffer, so a slow
    // reader thread does not cause an overflow.
    feed changes(small(100000), kEpoch);
    std::vector<std::shared_ptr<OpenReply>> streams;
    for (int i = 0; i < 4; ++i) {
        streams.push_back(std::make_shared<OpenReply>(OpenReply::Kind::Stream));
        // Position 0 lies before the first change, so a stream misses nothing however the threads
        // are timed. Odd streams take "al", which matches alpha and alpine: two of the four
        // writers.
        changes.Follow({.since = position{kEpoch, 0},
                        .prefix = i % 2 == 0 ? "" : "al",
                        .limit = 10,
                        .withDocuments = i == 3},
                       streams.back());
    }
    std::vector<std::thread> writers;
    writers.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        // One key per writer: its revisions are published in order by one thread, and just the
        // mixing of different keys is left to chance.
        writers.emplace_back([&changes, w] {
            for (int r = 0; r < kPerWriter; ++r) {
                changes.Published(append(static_cast<std::size_t>(w), r, "{}"));
            }
        });
    }
    // Sized before the threads start: each reader writes its own element, so no lock is needed,
    // and the elements are read after the joins.
    std::vector<drained> seen(streams.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        readers.emplace_back([&, i] {
            // Revision 499 is the last one of a key and appears once per key, so finding it 4
            // times, or 2 under "al", means that all writers' changes have arrived.
            const std::string lastKey = "\"revision\":" + std::to_string(kPerWriter - 1);
            seen[i] = drainUntil(*streams[i], [&](const drained& d) {
                std::size_t found = 0;
                for (std::size_t at = d.text.find(lastKey); at != std::string::npos;
                     at = d.text.find(lastKey, at + 1)) {
                    ++found;
                }
                return found == (i % 2 == 0 ? 4U : 2U);
            });
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    for (auto& t : readers) {
        t.join();
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
        std::uint64_t lastN = 0;
        std::map<std::string, int> nextRevision;
        std::size_t count = 0;
        for (std::size_t at = seen[i].text.find("id: "); at != std::string::npos;
             at = seen[i].text.find("id: ", at + 1)) {
            const auto pos = changeFeed::ParsePosition(
                seen[i].text.substr(at + 4, seen[i].text.find('\n', at) - at - 4));
            ASSERT_TRUE(pos);
            // Strictly greater rules out both a repeated and a misplaced change. Starting from 0
            // works because the first position is 1.
            EXPECT_GT(pos->n, lastN);
            lastN = pos->n;
            // 7 is the length of "key":" with its quotes, and the 11 below that of "revision":
            // with its colon; stoi stops at the first character that is no digit.
            const std::size_t key = seen[i].text.find("\"key\":\"", at) + 7;
            const std::string name = seen[i].text.substr(key, seen[i].text.find('"', key) - key);
            const std::size_t rev = seen[i].text.find("\"revision\":", at) + 11;
            // The map starts a new key at 0 and counts up, so a skipped or repeated revision fails
            // here and not just in the total below.
            EXPECT_EQ(std::stoi(seen[i].text.substr(rev)), nextRevision[name]++) << name;
            ++count;
        }
        // 2000 events for the streams without a prefix, 1000 for those with "al".
        EXPECT_EQ(count, (i % 2 == 0 ? 4U : 2U) * kPerWriter) << i;
    }
}

}  // namespace
