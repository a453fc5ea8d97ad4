// Load for the change feed benchmark (bench/feed/run.sh): watchers follow one server's stream of
// changes (tessaran's text/event-stream feed, or etcd's watch through its JSON gateway), each on
// its own connection, while a writer stores fresh keys <prefix><n> at a fixed rate. For every event
// at every watcher it takes the time from the write's acknowledgement (the writer's receipt of the
// reply) to the event's arrival; an event that arrives before its acknowledgement counts as 0.
// With --hold the watchers only stay open (idle streams), nothing is written.
// Usage: feed_watch_load tessaran|etcd <port> --watchers N [--rate R --seconds S] [--writers W]
//   [--prefix P] [--threads T] [--server-pid PID] [--changes-path /changes] [--add-path /add/]
//   [--drain S] [--hold S]
// Prints one line of name=value figures (or "open N" once a holding run has every stream).
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers.hpp"
#include "response_reader.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBytes = 8 * 1024;
// Per watcher thread: how many watchers may be between their connect and an open stream.
constexpr std::size_t kConnectsInFlight = 64;
// Covers the opening of all the watchers together, not of a single one.
constexpr auto kEstablishTimeout = std::chrono::seconds(180);
constexpr auto kPoll = std::chrono::milliseconds(1);
// Added to the run's time before the writers stop taking new writes.
constexpr double kWriteGraceSeconds = 1;

struct Options {
    feedbench::Target target;
    unsigned short port = 0;
    std::size_t watchers = 1;
    double rate = 0;
    double seconds = 0;
    std::size_t writers = 8;
    std::size_t threads = 4;
    int serverPid = 0;
    double drainSeconds = 10;
    double holdSeconds = 0;
};

// Zero point of all the times taken here, so that they fit into plain 64-bit nanoseconds which
// threads can share.
const Clock::time_point kStart = Clock::now();

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - kStart).count();
}

// Shared between the writer, the watcher threads and the main thread.
struct Shared {
    // Sized once for the whole run, because atomics cannot be moved and a vector of them cannot
    // grow. The size is also the number of planned writes, which the writers and the watchers use
    // as their bound.
    explicit Shared(std::size_t writes) : acks(writes) {}
    // Nanoseconds since kStart plus 1 at which write n was acknowledged; 0 while it is not.
    std::vector<std::atomic<std::int64_t>> acks;
    // A watcher whose stream opens and later breaks counts in both established and failed.
    std::atomic<std::size_t> established{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<std::size_t> overflows{0};
    std::atomic<std::size_t> acked{0};
    std::atomic<bool> writerFailed{false};
    // Set before the first write starts, and the origin of the spans in the printed figures.
    std::atomic<std::int64_t> writesBegan{0};
    double clientCpuSeconds = 0;  // this process's, over the writes and their delivery
};

// Per watcher thread; only its own thread writes the plain members.
struct alignas(64) ThreadStats {
    // These two are atomic because the main thread may read them while the watchers run. The plain
    // members below may be read elsewhere only once the thread is joined.
    std::atomic<std::uint64_t> events{0};
    std::atomic<std::int64_t> lastArrival{0};
    std::uint64_t duplicates = 0;
    std::vector<std::uint32_t> latenciesUs;
};

void report(std::string_view what, const boost::system::error_code& ec) {
    fmt::print(stderr, "feed_watch_load: {}: {}\n", what, ec.message());
}

// One connection that follows the stream: it connects, sends the watch request and then reads
// until an error. Each pending handler holds a shared_ptr to the watcher, so it has to be made
// with make_shared, and it goes, socket included, when a handler returns without starting another
// operation. Bytes travel from onRead through the reader to onBody, which cuts them into lines,
// and from there to onEvent. All of it runs on the one thread of its io_context, so the members
// need no lock.
class Watcher : public std::enable_shared_from_this<Watcher> {
  public:
    Watcher(asio::io_context& io, const Options& options, Shared& shared, ThreadStats& stats,
            std::function<void()> onSettled)
        : socket_(io),
          options_(options),
          shared_(shared),
          stats_(stats),
          onSettled_(std::move(onSettled)),
          reader_([this](std::string_view body) { onBody(body); }),
          seen_(shared.acks.size()) {}

    void Start() {
        // Kept in a member, since the asynchronous write only refers to the text and it has to
        // live until that write is done.
        request_ = feedbench::WatchRequest(options_.target);
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options_.port);
        socket_.async_connect(endpoint,
                              [self = shared_from_this()](const boost::system::error_code& ec) {
                                  self->onConnect(ec);
                              });
    }

  private:
    void onConnect(const boost::system::error_code& ec) {
        if (ec) {
            return fail("connect", ec);
        }
        // Sends small requests at once instead of holding them back to fill a packet.
        socket_.set_option(tcp::no_delay(true));
        asio::async_write(
            socket_, asio::buffer(request_),
            [self = shared_from_this()](const boost::system::error_code& wec, std::size_t) {
                if (wec) {
                    return self->fail("send the watch request", wec);
                }
                self->doRead();
            });
    }

    void doRead() {
        socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](
                                                           const boost::system::error_code& ec,
                                                           std::size_t n) { self->onRead(ec, n); });
    }

    void onRead(const boost::system::error_code& ec, std::size_t n) {
        if (ec) {
            return fail("read the stream", ec);
        }
        // Taken once per read and before parsing, so that all events of the read share one arrival
        // time and the client's own parsing does not count as the server's delay.
        arrival_ = nowNs();
        if (!reader_.Feed(std::string_view(buffer_.data(), n))) {
            fmt::print(stderr, "feed_watch_load: {}\n", reader_.Error());
            // The reason was printed just above, so an empty error code goes along and fail
            // reports nothing more.
            return fail("read the stream", {});
        }
        if (reader_.HeadDone() && reader_.Status() != 200) {
            fmt::print(stderr, "feed_watch_load: the watch got status {}\n", reader_.Status());
            return fail("open the watch", {});
        }
        // For tessaran a head with status 200 means the stream is open. etcd answers the head
        // before the watch exists, so there onLine waits for the created message.
        if (reader_.HeadDone() && options_.target.peer == feedbench::Peer::tessaran) {
            settle();
        }
        doRead();
    }

    // Pieces of the body end anywhere, also in the middle of a line. The unfinished end is kept in
    // line_ and completed by the next piece; a line that lies whole in one piece is scanned in
    // place, without a copy.
    void onBody(std::string_view body) {
        while (!body.empty()) {
            const std::size_t newline = body.find('\n');
            if (newline == std::string_view::npos) {
                line_.append(body);
                return;
            }
            if (line_.empty()) {
                onLine(body.substr(0, newline));
            } else {
                line_.append(body.substr(0, newline));
                onLine(line_);
                line_.clear();
            }
            body.remove_prefix(newline + 1);
        }
    }

    void onLine(std::string_view line) {
        const auto facts =
            feedbench::ScanLine(options_.target, line, [this](std::uint64_t n) { onEvent(n); });
        if (facts.created) {
            settle();
        }
        if (facts.overflow) {
            shared_.overflows.fetch_add(1);
        }
    }

    void onEvent(std::uint64_t sequence) {
        // A number beyond the planned writes has no slot. In a holding run there are no slots at
        // all, so every event ends here.
        if (sequence >= seen_.size()) {
            return;
        }
        // A repeated event is counted apart and gives no second latency, so the events of a
        // watcher cannot exceed the writes.
        if (seen_[sequence]) {
            ++stats_.duplicates;
            return;
        }
        seen_[sequence] = true;
        // Pairs with the release store in WriterConnection::onRead.
        const std::int64_t ack = shared_.acks[sequence].load(std::memory_order_acquire);
        // The stored value is one more than the time: an acknowledgement at 5000 ns is held as
        // 5001, and an arrival at 12000 ns gives 7000 ns, recorded as 7 microseconds. An event
        // that overtook its acknowledgement finds 0 or a later time, and both give 0.
        const std::int64_t latency = ack == 0 ? 0 : std::max<std::int64_t>(0, arrival_ - (ack - 1));
        // Capped rather than wrapped, so that a very late event cannot look like a fast one.
        stats_.latenciesUs.push_back(
            static_cast<std::uint32_t>(std::min<std::int64_t>(latency / 1000, UINT32_MAX)));
        // Relaxed order is enough, as the main thread only polls this count and reads the
        // latencies after joining the thread.
        stats_.events.fetch_add(1, std::memory_order_relaxed);
        stats_.lastArrival.store(arrival_, std::memory_order_relaxed);
    }

    // Runs its work once per watcher, though it is called again on each later read. The callback
    // gives the place among the connects in flight to the next watcher.
    void settle() {
        if (settled_) {
            return;
        }
        settled_ = true;
        shared_.established.fetch_add(1);
        onSettled_();
    }

    // Ends the watcher, since its callers start no further operation. One that never had its
    // stream still has to give back its place, or the thread would stop opening others; one that
    // had it did so in settle.
    void fail(std::string_view what, const boost::system::error_code& ec) {
        if (ec) {
            report(what, ec);
        }
        shared_.failed.fetch_add(1);
        if (!settled_) {
            settled_ = true;
            onSettled_();
        }
    }

    tcp::socket socket_;
    const Options& options_;
    Shared& shared_;
    ThreadStats& stats_;
    std::function<void()> onSettled_;
    feedbench::ResponseReader reader_;
    // One bit per planned write: whether this watcher has had its event.
    std::vector<bool> seen_;
    std::string request_;
    std::string line_;
    std::array<char, kReadBytes> buffer_{};
    // Arrival time of the read being parsed, handed to onEvent through this member because the
    // reader's sink takes only the bytes.
    std::int64_t arrival_ = 0;
    bool settled_ = false;
};

// The watchers of one thread, opened a few at a time so that the server's accept queue holds them.
class WatcherThread {
  public:
    // Only stores the values; connections are opened once Run has started the thread.
    WatcherThread(const Options& options, Shared& shared, std::size_t count)
        : options_(options), shared_(shared), count_(count) {}

    void Run() {
        thread_ = std::thread([this] {
            // Opening from inside the thread keeps the counters, the sockets and the statistics on
            // one thread.
            openMore();
            // Keeps run() from returning when no watcher has anything pending, so the thread lives
            // until Stop.
            auto guard = asio::make_work_guard(io_);
            io_.run();
        });
    }

    // Can be called again: a thread already joined is not joinable, and the second call does
    // nothing. After it the statistics may be read without a lock.
    void Stop() {
        io_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    ThreadStats& Stats() { return stats_; }

  private:
    // Called at the start and again whenever a watcher settles or fails before that. With 200
    // watchers the first 64 start at once, and each one that settles makes room for one more until
    // opened_ reaches 200.
    void openMore() {
        while (inFlight_ < kConnectsInFlight && opened_ < count_) {
            ++inFlight_;
            ++opened_;
            // Nothing here keeps the watcher; the handler of its pending connect owns it from
            // Start on.
            std::make_shared<Watcher>(io_, options_, shared_, stats_, [this] {
                --inFlight_;
                openMore();
            })->Start();
        }
    }

    const Options& options_;
    Shared& shared_;
    std::size_t count_;
    std::size_t opened_ = 0;
    std::size_t inFlight_ = 0;
    asio::io_context io_;
    ThreadStats stats_;
    std::thread thread_;
};

// One keep-alive connection of the writer: takes the next write when its time has come.
class WriterConnection : public std::enable_shared_from_this<WriterConnection> {
  public:
    // All connections of a run refer to the same next, the number of the next write. It needs no
    // lock because one thread runs their io_context.
    WriterConnection(asio::io_context& io, const Options& options, Shared& shared,
                     std::size_t& next, std::int64_t began)
        : socket_(io),
          timer_(io),
          options_(options),
          shared_(shared),
          next_(next),
          began_(began),
          reader_([](std::string_view) {}) {}

    void Start() {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options_.port);
        socket_.async_connect(endpoint,
                              [self = shared_from_this()](const boost::system::error_code& ec) {
                                  if (ec) {
                                      return self->fail("connect the writer", ec);
                                  }
                                  self->socket_.set_option(tcp::no_delay(true));
                                  self->takeNext();
                              });
    }

  private:
    void takeNext() {
        // Returning without a new operation drops the last reference to this connection. Once
        // every connection has done so, the writer's io_context runs out of work and its thread
        // ends.
        if (next_ >= shared_.acks.size() || nowNs() > deadline()) {
            return;
        }
        sequence_ = next_++;
        // Due times are counted from the start of the run and not from the last reply: at a rate
        // of 500, write 10 is due 20 ms after the start. A slow reply therefore does not push back
        // the writes that follow.
        const auto due = began_ + static_cast<std::int64_t>(static_cast<double>(sequence_) * 1e9 /
                                                            options_.rate);
        const std::int64_t wait = due - nowNs();
        // A write that is already late goes out at once, so the connections catch up as fast as
        // replies allow.
        if (wait <= 0) {
            return send();
        }
        timer_.expires_after(std::chrono::nanoseconds(wait));
        timer_.async_wait(
            [self = shared_from_this()](const boost::system::error_code&) { self->send(); });
    }

    void send() {
        request_ = feedbench::WriteRequest(options_.target, sequence_);
        // The reader is still complete from the last reply and would refuse the bytes of the next
        // one.
        reader_.Reset();
        asio::async_write(
            socket_, asio::buffer(request_),
            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                if (ec) {
                    return self->fail("send a write", ec);
                }
                self->doRead();
            });
    }

    void doRead() {
        socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](
                                                           const boost::system::error_code& ec,
                                                           std::size_t n) { self->onRead(ec, n); });
    }

    void onRead(const boost::system::error_code& ec, std::size_t n) {
        if (ec) {
            return fail("read a write's reply", ec);
        }
        if (!reader_.Feed(std::string_view(buffer_.data(), n))) {
            fmt::print(stderr, "feed_watch_load: {}\n", reader_.Error());
            return fail("read a write's reply", {});
        }
        // A reply can come in several reads; the write counts only when its whole body is in.
        if (!reader_.Complete()) {
            return doRead();
        }
        if (reader_.Status() < 200 || reader_.Status() > 299) {
            fmt::print(stderr, "feed_watch_load: a write got status {}\n", reader_.Status());
            return fail("write", {});
        }
        // One is added so that 0 keeps meaning "not acknowledged". The release order pairs with
        // the acquire load in Watcher::onEvent.
        shared_.acks[sequence_].store(nowNs() + 1, std::memory_order_release);
        shared_.acked.fetch_add(1);
        takeNext();
    }

    // Stops this connection only: the others go on with the remaining numbers. The figures are
    // still printed, but the program then ends with status 1.
    void fail(std::string_view what, const boost::system::error_code& ec) {
        if (ec) {
            report(what, ec);
        }
        shared_.writerFailed = true;
    }

    // A server that falls behind the rate gets no writes past the run's time and a grace.
    [[nodiscard]] std::int64_t deadline() const {
        // With 10 seconds asked for, no write is taken later than 11 seconds after the start; one
        // already taken is still sent and awaited.
        return began_ + static_cast<std::int64_t>((options_.seconds + kWriteGraceSeconds) * 1e9);
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    const Options& options_;
    Shared& shared_;
    std::size_t& next_;
    std::int64_t began_;
    feedbench::ResponseReader reader_;
    std::string request_;
    std::array<char, kReadBytes> buffer_{};
    std::size_t sequence_ = 0;
};

// User and system CPU time of a process so far, in clock ticks (0 without a pid).
std::uint64_t cpuTicks(int pid) {
    if (pid == 0) {
        return 0;
    }
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from behind the last closing one.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
        }
    }
    return utime + stime;
}

// Covers every thread of this process, and so the watchers as well as the writer.
double ownCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Each watcher takes a file descriptor, and the usual soft limit is too low for thousands of them.
// A failure passes silently here and shows up later as a failed connect.
void raiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool parseOptions(int argc, char** argv, Options& options) {
    if (argc < 3) {
        return false;
    }
    const std::string_view peer = argv[1];
    if (peer != "tessaran" && peer != "etcd") {
        return false;
    }
    options.target.peer = peer == "etcd" ? feedbench::Peer::etcd : feedbench::Peer::tessaran;
    options.port = static_cast<unsigned short>(std::stoi(argv[2]));
    // The process ID in the default prefix keeps the keys of runs with different IDs apart on the
    // same server.
    options.target.prefix = fmt::format("feed{}_", getpid());
    // Options come in pairs of a name and a value; a name without a value is left over by this
    // loop and caught by the test at the end.
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--watchers") {
            options.watchers = std::stoul(value);
        } else if (name == "--rate") {
            options.rate = std::stod(value);
        } else if (name == "--seconds") {
            options.seconds = std::stod(value);
        } else if (name == "--writers") {
            options.writers = std::stoul(value);
        } else if (name == "--threads") {
            // At least one, because main divides the watchers by this number.
            options.threads = std::max<std::size_t>(1, std::stoul(value));
        } else if (name == "--server-pid") {
            options.serverPid = std::stoi(value);
        } else if (name == "--prefix") {
            options.target.prefix = value;
        } else if (name == "--changes-path") {
            options.target.changesPath = value;
        } else if (name == "--add-path") {
            options.target.addPath = value;
        } else if (name == "--drain") {
            options.drainSeconds = std::stod(value);
        } else if (name == "--hold") {
            options.holdSeconds = std::stod(value);
        } else {
            return false;
        }
    }
    return (argc - 3) % 2 == 0;
}

// The feed's newest position, so that the watchers follow from now on as etcd's watches do.
std::optional<std::string> newestPosition(const Options& options) {
    constexpr std::string_view kMember = R"("last_position":")";
    try {
        tcp::iostream stream("127.0.0.1", std::to_string(options.port));
        // Asks for the connection to be closed, since the reply below is read until the stream
        // ends.
        stream << fmt::format("GET {}?prefix={} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                              options.target.changesPath, options.target.prefix,
                              options.target.host);
        stream.flush();
        const std::string reply((std::istreambuf_iterator<char>(stream)),
                                std::istreambuf_iterator<char>());
        const std::size_t at = reply.find(kMember);
        // When the member is not found, end takes over npos, so the one test below covers both a
        // missing member and a missing closing quote.
        const std::size_t end = at == std::string::npos ? at : reply.find('"', at + kMember.size());
        if (end == std::string::npos) {
            fmt::print(stderr, "feed_watch_load: no last_position in the feed's reply: {}\n",
                       reply.substr(0, 300));
            return std::nullopt;
        }
        return reply.substr(at + kMember.size(), end - at - kMember.size());
    } catch (const std::exception& e) {
        fmt::print(stderr, "feed_watch_load: the feed's newest position: {}\n", e.what());
        return std::nullopt;
    }
}

// A volatile sig_atomic_t is a type that a signal handler may set; hold polls it.
volatile std::sig_atomic_t stopRequested = 0;

extern "C" void onStopSignal(int /*signal*/) {
    stopRequested = 1;
}

// Waits until every watcher has its stream; false when one failed or they took too long.
bool awaitStreams(const Options& options, const Shared& shared) {
    const auto deadline = Clock::now() + kEstablishTimeout;
    while (shared.established.load() < options.watchers) {
        // One failed watcher ends the wait, as the full number can then no longer be reached.
        if (shared.failed.load() > 0 || Clock::now() > deadline) {
            fmt::print(stderr, "feed_watch_load: {} of {} streams open, {} failed\n",
                       shared.established.load(), options.watchers, shared.failed.load());
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

void hold(const Options& options, const Shared& shared) {
    fmt::print("open {}\n", options.watchers);
    // Output to a pipe is buffered, so without the flush a script waiting for this line would see
    // it only at the end.
    std::fflush(stdout);
    // A stop signal ends the wait early instead of the process, so that the closing line is still
    // printed.
    std::signal(SIGTERM, onStopSignal);
    std::signal(SIGINT, onStopSignal);
    const auto until = Clock::now() + std::chrono::duration<double>(options.holdSeconds);
    while (stopRequested == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fmt::print("dropped={} overflows={}\n", shared.failed.load(), shared.overflows.load());
}

std::uint64_t eventsSoFar(const std::vector<std::unique_ptr<WatcherThread>>& threads) {
    std::uint64_t events = 0;
    for (const auto& thread : threads) {
        events += thread->Stats().events.load(std::memory_order_relaxed);
    }
    return events;
}

// Runs the writer to its end, then waits for every acknowledged write at every watcher (or the
// drain time); returns the CPU ticks of the server over the writes and their delivery.
std::uint64_t writeAndDeliver(const Options& options, Shared& shared,
                              const std::vector<std::unique_ptr<WatcherThread>>& threads) {
    asio::io_context io;
    std::size_t next = 0;
    const std::uint64_t ticksBefore = cpuTicks(options.serverPid);
    const double clientBefore = ownCpuSeconds();
    // The one origin for the due times, the deadline and the printed spans; the CPU readings are
    // taken just before it so that they cover the first write.
    const std::int64_t began = nowNs();
    shared.writesBegan = began;
    for (std::size_t i = 0; i < options.writers; ++i) {
        std::make_shared<WriterConnection>(io, options, shared, next, began)->Start();
    }
    // The connections are started before run(), which would return at once without pending work.
    // The join returns when the last connection takes no further write.
    std::thread writer([&io] { io.run(); });
    writer.join();
    const auto drainUntil = Clock::now() + std::chrono::duration<double>(options.drainSeconds);
    // Every watcher should see each acknowledged write once: 1000 writes at 50 watchers make
    // 50,000 events.
    const std::uint64_t expected = shared.acked.load() * options.watchers;
    // A failed watcher gets no more events, so waiting for the full count would only use up the
    // drain time.
    while (eventsSoFar(threads) < expected && Clock::now() < drainUntil &&
           shared.failed.load() == 0) {
        std::this_thread::sleep_for(kPoll);
    }
    shared.clientCpuSeconds = ownCpuSeconds() - clientBefore;
    return cpuTicks(options.serverPid) - ticksBefore;
}

// Expects sorted values and takes one of them, without interpolation: for 1000 values and 0.99 the
// index is 0.99 * 999 = 989.01, cut to 989.
std::uint32_t percentile(const std::vector<std::uint32_t>& sorted, double fraction) {
    if (sorted.empty()) {
        return 0;
    }
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

// Needs the watcher threads stopped, because it reads their plain members.
void printFigures(const Options& options, const Shared& shared,
                  const std::vector<std::unique_ptr<WatcherThread>>& threads, std::uint64_t ticks) {
    std::vector<std::uint32_t> latencies;
    std::uint64_t duplicates = 0;
    std::int64_t lastArrival = 0;
    for (const auto& thread : threads) {
        auto& stats = thread->Stats();
        latencies.insert(latencies.end(), stats.latenciesUs.begin(), stats.latenciesUs.end());
        duplicates += stats.duplicates;
        lastArrival = std::max(lastArrival, stats.lastArrival.load());
    }
    std::sort(latencies.begin(), latencies.end());
    std::int64_t lastAck = 0;
    for (const auto& ack : shared.acks) {
        // An unacknowledged write gives -1 here, which never beats the 0 that lastAck starts from.
        lastAck = std::max(lastAck, ack.load() - 1);
    }
    const std::uint64_t acked = shared.acked.load();
    const std::uint64_t events = latencies.size();
    const double writeSpan = static_cast<double>(lastAck - shared.writesBegan) / 1e9;
    // Runs to the later of the last event and the last acknowledgement, as events may overtake the
    // reply to their write.
    const double deliverySpan =
        static_cast<double>(std::max(lastArrival, lastAck) - shared.writesBegan) / 1e9;
    // Microseconds per clock tick: at 100 ticks a second, one tick is 10,000.
    const double tickUs = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
    // The write rate divides by the longer of the measured span and the time asked for, so a run
    // that ends a little early does not look faster than it was asked to be. The lag is negative
    // when the last event came before the last acknowledgement.
    fmt::print(
        "watchers={} writes={} write_rate={:.1f} events={} missing={} duplicates={} dropped={} "
        "overflows={} "
        "p50_us={} p99_us={} p999_us={} max_us={} events_per_s={:.0f} lag_ms={:.1f} "
        "cpu_us_per_event={:.3f} "
        "client_cpus={:.2f}\n",
        options.watchers, acked, static_cast<double>(acked) / std::max(writeSpan, options.seconds),
        events, acked * options.watchers - events, duplicates, shared.failed.load(),
        shared.overflows.load(), percentile(latencies, 0.5), percentile(latencies, 0.99),
        percentile(latencies, 0.999), latencies.empty() ? 0 : latencies.back(),
        static_cast<double>(events) / deliverySpan,
        static_cast<double>(lastArrival - lastAck) / 1e6,
        events == 0 ? 0.0 : static_cast<double>(ticks) * tickUs / static_cast<double>(events),
        shared.clientCpuSeconds / deliverySpan);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options) || (options.holdSeconds <= 0 && options.rate <= 0)) {
        fmt::print(stderr,
                   "usage: feed_watch_load tessaran|etcd <port> --watchers N (--rate R --seconds S "
                   "| --hold S) "
                   "[--writers W] [--threads T] [--server-pid PID] [--prefix P] [--changes-path P] "
                   "[--add-path P] [--drain S]\n");
        return 2;
    }
    raiseFileLimit();
    // Fetched before any watcher opens, so that all of them follow from the same position and see
    // none of the older changes.
    if (options.target.peer == feedbench::Peer::tessaran) {
        const auto newest = newestPosition(options);
        if (!newest) {
            return 1;
        }
        options.target.since = *newest;
    }
    // A holding run plans no writes, which leaves the acknowledgements and every watcher's seen_
    // empty.
    const auto writes =
        options.holdSeconds > 0 ? 0 : static_cast<std::size_t>(options.rate * options.seconds);
    // Declared before the threads that refer to it, so it is destroyed after them.
    Shared shared(writes);
    std::vector<std::unique_ptr<WatcherThread>> threads;
    for (std::size_t i = 0; i < options.threads; ++i) {
        // The remainder goes to the first threads, one each: 10 watchers on 4 threads are split
        // into 3, 3, 2 and 2.
        const std::size_t count =
            options.watchers / options.threads + (i < options.watchers % options.threads ? 1 : 0);
        threads.push_back(std::make_unique<WatcherThread>(options, shared, count));
    }
    for (auto& thread : threads) {
        thread->Run();
    }
    int status = 0;
    if (!awaitStreams(options, shared)) {
        status = 1;
    } else if (options.holdSeconds > 0) {
        hold(options, shared);
    } else {
        const std::uint64_t ticks = writeAndDeliver(options, shared, threads);
        if (shared.writerFailed) {
            status = 1;
        }
        // The joins make the latencies and duplicates readable here, and no event can be added
        // while the figures are built.
        for (auto& thread : threads) {
            thread->Stop();
        }
        printFigures(options, shared, threads, ticks);
    }
    // Needed for the paths that did not stop the threads above, as destroying a std::thread that
    // is still joinable terminates the program.
    for (auto& thread : threads) {
        thread->Stop();
    }
    return status;
}
