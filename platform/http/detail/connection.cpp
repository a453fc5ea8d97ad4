#include "platform/http/detail/connection.hpp"

#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/detail/plain_on_tls.hpp"
#include "platform/http/detail/reply.hpp"
#include "platform/http/detail/request_parser.hpp"
#include "platform/http/detail/stream.hpp"
#include "platform/process/process.hpp"

namespace platform::http::detail {
namespace {

namespace net = boost::asio;
namespace beastHttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using Timer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, ConnectionExecutor>;

constexpr Clock::time_point kNever = Clock::time_point::max();
constexpr std::size_t kHeaderReadBytes = 4 * 1024;
constexpr std::size_t kBodyReadBytes = 64 * 1024;
constexpr std::size_t kKeptBufferBytes = 64 * 1024;
// Pipelined replies are gathered into one write up to these bounds.
constexpr std::size_t kBatchReplies = 32;
constexpr std::size_t kBatchBytes = 64 * 1024;
// How long a closing connection reads and drops what the client still sends, so that the
// client receives the last reply instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// While a reply is open the connection reads only to notice the client leaving; what a client
// pipelines behind it waits in the input, up to this bound.
constexpr std::size_t kParkedReadBytes = 256;
constexpr std::size_t kParkedInputLimit = 64 * 1024;
// How long the rest of an ended stream may take to write.
constexpr auto kStreamEndGrace = std::chrono::seconds(5);
constexpr auto kLongestLimit = std::chrono::hours(24 * 365 * 100);
constexpr int kBodyTooLarge = 413;
constexpr std::string_view kPanicFormat = "http: panic serving {}: {}\n";
constexpr std::string_view kOutlivedRegistry = "http: connections outlived their registry\n";

std::string formatPeer(const tcp::endpoint& peer) {
    net::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    }
    if (address.is_v6()) {
        return fmt::format("[{}]:{}", address.to_string(), peer.port());
    }
    return fmt::format("{}:{}", address.to_string(), peer.port());
}

Clock::time_point after(Clock::time_point from, Clock::duration limit) {
    if (limit <= Clock::duration::zero() || limit >= kLongestLimit) {
        return kNever;
    }
    return from + limit;
}

// Origin form ("/path"), absolute form ("http://host/path") or "*".
bool isServableTarget(std::string_view target) {
    if (target.starts_with('/') || target == "*") {
        return true;
    }
    const std::size_t scheme = target.find("://");
    return scheme != std::string_view::npos && scheme > 0;
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(ConnectionSocket socket, const ConnectionSettings& settings,
               ConnectionRegistry& registry, std::shared_ptr<net::ssl::context> tls)
        : stream_(tls ? ConnectionStream(std::move(socket), std::move(tls))
                      : ConnectionStream(std::move(socket))),
          settings_(settings),
          registry_(registry),
          timer_(stream_.Socket().get_executor()) {}

    // The socket and the timer close themselves; only the registry entry and an open reply are
    // left to let go.
    ~Connection() noexcept {
        leaveRegistry();
        if (open_) {
            open_->MarkClosed();
        }
    }

    void Start() {
        net::post(stream_.Socket().get_executor(), [self = shared_from_this()] { self->begin(); });
    }

  private:
    enum class Ending { None, AfterWrite, Lingering };

    void begin() {
        ErrorCode ec;
        const tcp::endpoint peer = stream_.Socket().remote_endpoint(ec);
        if (ec) {
            closeNow();
            return;
        }
        peer_ = formatPeer(peer);
        // Without it replies may wait for the peer's acknowledgement: slower, still correct.
        stream_.Socket().set_option(tcp::no_delay(true), ec);
        registered_ = registry_.Add(this, stream_.Socket().native_handle());
        if (!registered_) {
            closeNow();
            return;
        }
        if (!stream_.Tls()) {
            handshake();
            return;
        }
        setDeadline(after(Clock::now(), settings_.headerTimeout));
        stream_.Socket().async_wait(
            tcp::socket::wait_read,
            [self = shared_from_this()](ErrorCode ec) { self->onFirstBytes(ec); });
    }

    // A client that speaks plain HTTP to the TLS port is told so in plain HTTP.
    void onFirstBytes(ErrorCode ec) {
        if (closed_) {
            return;
        }
        unsigned char first = 0;
        const std::size_t peeked =
            ec ? 0
               : stream_.Socket().receive(net::buffer(&first, 1), tcp::socket::message_peek, ec);
        if (ec || peeked == 0) {
            closeNow();
            return;
        }
        if (first == kTlsHandshakeRecord) {
            handshake();
            return;
        }
        net::async_write(stream_.Socket(), net::buffer(kPlainOnTlsReply),
                         [self = shared_from_this()](ErrorCode written, std::size_t) {
                             self->afterPlainReply(written);
                         });
    }

    void afterPlainReply(ErrorCode ec) {
        if (closed_) {
            return;
        }
        if (ec) {
            closeNow();
            return;
        }
        ErrorCode ignored;
        stream_.Socket().shutdown(tcp::socket::shutdown_send, ignored);
        setDeadline(Clock::now() + kLingerTime);
        drainPlain();
    }

    // Drops what the client still sends until it closes, so that the reply is not cut off by a
    // reset; the linger deadline bounds it.
    void drainPlain() {
        stream_.Socket().async_read_some(input_.prepare(kHeaderReadBytes),
                                         [self = shared_from_this()](ErrorCode ec, std::size_t) {
                                             if (self->closed_) {
                                                 return;
                                             }
                                             if (ec) {
                                                 self->closeNow();
                                                 return;
                                             }
                                             self->drainPlain();
                                         });
    }

    // A failed handshake closes this connection only.
    void handshake() {
        stream_.AsyncHandshake([self = shared_from_this()](ErrorCode handshakeError) {
            if (self->closed_) {
                return;
            }
            if (handshakeError) {
                self->closeNow();
                return;
            }
            self->startRequest(Clock::now());
            self->doRead();
        });
    }

    void startRequest(Clock::time_point start) {
        request_.Clear();
        request_.SetRemoteAddr(peer_);
        parser_.emplace(request_, settings_.maxBodyBytes);
        headerBytes_ = 0;
        headerSeen_ = false;
        continuePending_ = false;
        headerDeadline_ = after(start, settings_.headerTimeout);
        wholeDeadline_ = after(start, settings_.readTimeout);
        writeDeadline_ = after(start, settings_.writeTimeout);
    }

    // Parses what is buffered, serving every complete request, until more input is needed
    // or the connection is to be closed.
    void advance() {
        std::size_t batched = 0;
        for (;;) {
            if (!parser_ && input_.size() == 0) {
                flushOrRead();
                return;
            }
            if (!parser_) {
                startRequest(Clock::now());
            }
            if (input_.size() == 0) {
                awaitInput();
                return;
            }
            if (!parseBuffered()) {
                return;
            }
            if (!parser_->is_done()) {
                continue;
            }
            if (mayBlock()) {
                handOff();
                return;
            }
            if (!serve() || !nextRequest(++batched)) {
                return;
            }
        }
    }

    // The reply is queued: false when a write was started instead of parsing on.
    bool nextRequest(std::size_t batched) {
        parser_.reset();
        if (ending_ == Ending::AfterWrite || batched >= kBatchReplies ||
            output_.size() >= kBatchBytes) {
            doWrite();
            return false;
        }
        return true;
    }

    // One step of the parser over the buffered input. False when the caller must stop: the
    // parser needs more input (a read or write was started) or the request was refused.
    bool parseBuffered() {
        ErrorCode ec;
        const std::size_t used = parser_->put(input_.data(), ec);
        input_.consume(used);
        if (!headerSeen_) {
            headerBytes_ += used;
        }
        if (ec == beastHttp::error::need_more) {
            if (heldBeyondHeaderLimit()) {
                refuse(431);
                return false;
            }
            awaitInput();
            return false;
        }
        if (ec == beastHttp::error::body_limit) {
            refuseBody();
            return false;
        }
        if (ec) {
            refuse(ec == beastHttp::error::header_limit ? 431 : 400);
            return false;
        }
        if (parser_->is_header_done() && !headerSeen_) {
            return onHeader();
        }
        return true;
    }

    // The header, and after it the framing the parser waits to see whole (a chunk line or the
    // trailer), are held to the same limit.
    bool heldBeyondHeaderLimit() const {
        return HeldBeyondHeaderLimit(parser_->is_header_done(), headerBytes_, input_.size());
    }

    bool onHeader() {
        headerSeen_ = true;
        writeDeadline_ = after(Clock::now(), settings_.writeTimeout);
        const std::string_view target = request_.Target();
        if (!isServableTarget(target) || (target == "*" && request_.Method() != "OPTIONS")) {
            refuse(400);
            return false;
        }
        continuePending_ = parser_->ExpectsContinue() && request_.Version() >= 11;
        return true;
    }

    // The request is incomplete and nothing more is buffered: a client waiting for
    // "100 Continue" before it sends the body gets it now; then the connection reads on.
    void awaitInput() {
        if (continuePending_) {
            continuePending_ = false;
            beginOutput();
            output_.append(kContinueReply);
        }
        flushOrRead();
    }

    // Runs the handler and queues its reply. False when the handler failed and the
    // connection is closing.
    bool serve() {
        writer_.Clear();
        if (request_.Target() == "*") {
            writer_.WriteHeader(200);
        } else if (!runHandler(*settings_.handler)) {
            closeAfterFailure();
            return false;
        }
        if (writer_.Opened()) {
            park();
            return false;
        }
        queueReply();
        return true;
    }

    bool mayBlock() const {
        return settings_.blockingContext != nullptr && request_.Target() != "*" &&
               settings_.mayBlock && settings_.mayBlock(request_);
    }

    // Runs the handler on a handler thread; the connection reads nothing meanwhile, and the
    // reply is queued back on its own loop. The write time-out runs from here on.
    void handOff() {
        writer_.Clear();
        setDeadline(writeDeadline_);
        net::post(*settings_.blockingContext,
                  [self = shared_from_this(), loop = stream_.Socket().get_executor()] {
                      const bool handled = self->runHandler(*self->settings_.handler);
                      net::post(loop, [self, handled] { self->resume(handled); });
                  });
    }

    void resume(bool handled) {
        if (closed_) {
            return;
        }
        if (!handled) {
            closeAfterFailure();
            return;
        }
        if (writer_.Opened()) {
            park();
            return;
        }
        queueReply();
        if (nextRequest(1)) {
            advance();
        }
    }

    // The handler left its reply open: the connection waits for its holder without a thread,
    // reading only to notice the client leaving. A stream's header goes out at once.
    void park() {
        open_ = writer_.Opened();
        open_->Attach([weak = weak_from_this(), loop = stream_.Socket().get_executor()] {
            net::post(loop, [weak] {
                if (auto self = weak.lock()) {
                    self->onWoken();
                }
            });
        });
        if (open_->GetKind() == OpenReply::Kind::Stream) {
            beginOutput();
            AppendStreamHead(output_, writer_);
            if (request_.Method() == "HEAD") {
                open_->MarkClosed();
                open_.reset();
                ending_ = Ending::AfterWrite;
            }
        }
        if (!output_.empty()) {
            doWrite();
            return;
        }
        continueOpen();
    }

    void onWoken() {
        if (closed_ || !open_) {
            return;
        }
        continueOpen();
    }

    // Writes what the holder queued, or sends the deferred reply once it is ended.
    void continueOpen() {
        if (writing_) {
            // An ended reply's last write to a reader that stopped reading gives up in time.
            if (open_->Closed()) {
                setDeadline(std::min(deadline_, Clock::now() + kStreamEndGrace));
            }
            return;
        }
        OpenReply::Taken taken = open_->Take();
        if (open_->GetKind() == OpenReply::Kind::Deferred) {
            for (SharedBytes& bytes : taken.bytes) {
                heldBody_.push_back(std::move(bytes));
            }
            if (taken.ended) {
                finishDeferred(taken.status);
                return;
            }
        } else if (!taken.bytes.empty()) {
            writeOpen(std::move(taken.bytes), taken.ended);
        } else if (taken.ended) {
            endStream();
            return;
        }
        if (!writing_) {
            setDeadline(kNever);
        }
        if (!reading_) {
            parkedRead();
        }
    }

    void parkedRead() {
        if (input_.size() == 0) {
            input_.shrink_to_fit();
        }
        reading_ = true;
        stream_.AsyncReadSome(input_.prepare(kParkedReadBytes),
                              [self = shared_from_this()](ErrorCode ec, std::size_t bytes) {
                                  self->onRead(ec, bytes);
                              });
    }

    void writeOpen(std::vector<SharedBytes> bytes, bool ended) {
        inFlight_ = std::move(bytes);
        buffers_.clear();
        for (const SharedBytes& piece : inFlight_) {
            buffers_.push_back(net::buffer(*piece));
        }
        writing_ = true;
        setDeadline(ended ? Clock::now() + kStreamEndGrace
                          : after(Clock::now(), settings_.writeTimeout));
        stream_.AsyncWrite(buffers_, [self = shared_from_this()](ErrorCode ec, std::size_t n) {
            self->onOpenWrite(ec, n);
        });
    }

    void onOpenWrite(ErrorCode ec, std::size_t bytes) {
        writing_ = false;
        if (closed_) {
            return;
        }
        if (ec) {
            closeNow();
            return;
        }
        open_->Delivered(bytes);
        inFlight_.clear();
        continueOpen();
    }

    // The stream's body ends with the connection: its last bytes are out, the client is told.
    void endStream() {
        open_->MarkClosed();
        open_.reset();
        ending_ = Ending::Lingering;
        ErrorCode ignored;
        stream_.Socket().shutdown(tcp::socket::shutdown_send, ignored);
        setDeadline(Clock::now() + kLingerTime);
        if (!reading_) {
            lingerRead();
        }
    }

    // The reply goes out like any other; over TLS the connection closes after it, as the read
    // that waited for the client is cancelled in the middle of a record.
    void finishDeferred(int status) {
        if (stream_.Tls()) {
            writer_.Header().Set("Connection", "close");
        }
        writer_.WriteHeader(status == 0 ? 200 : status);
        std::size_t bytes = 0;
        for (const SharedBytes& piece : heldBody_) {
            writer_.Write(*piece);
            bytes += piece->size();
        }
        heldBody_.clear();
        open_->Delivered(bytes);
        open_->MarkClosed();
        open_.reset();
        if (reading_) {
            resumeDeferred_ = true;
            ErrorCode ignored;
            stream_.Socket().cancel(ignored);
            return;
        }
        afterDeferred();
    }

    void afterDeferred() {
        writeDeadline_ = after(Clock::now(), settings_.writeTimeout);
        queueReply();
        if (nextRequest(1)) {
            advance();
        }
    }

    void closeAfterFailure() {
        ending_ = Ending::AfterWrite;
        flushOrClose();
    }

    void queueReply() {
        writer_.Finish();
        const bool keepAlive =
            parser_->keep_alive() && !EqualFold(writer_.WrittenHeader().Get("Connection"), "close");
        beginOutput();
        AppendReply(output_, writer_,
                    {.headRequest = request_.Method() == "HEAD",
                     .keepAlive = keepAlive,
                     .requestVersion = request_.Version()});
        if (!keepAlive) {
            ending_ = Ending::AfterWrite;
        }
    }

    bool runHandler(const Handler& handler) {
        try {
            handler(writer_, request_);
            return true;
        } catch (...) {
            process::WriteStderr(
                fmt::format(kPanicFormat, peer_, describe(std::current_exception())));
            return false;
        }
    }

    void refuse(int statusCode) {
        beginOutput();
        AppendRefusal(output_, statusCode);
        ending_ = Ending::AfterWrite;
        doWrite();
    }

    // The rest of the body is never read in; the connection closes after the refusal.
    void refuseBody() {
        writer_.Clear();
        if (settings_.bodyTooLarge == nullptr) {
            writer_.WriteHeader(kBodyTooLarge);
        } else if (!runHandler(*settings_.bodyTooLarge)) {
            ending_ = Ending::AfterWrite;
            flushOrClose();
            return;
        }
        writer_.Finish();
        beginOutput();
        AppendReply(output_, writer_,
                    {.headRequest = request_.Method() == "HEAD",
                     .keepAlive = false,
                     .requestVersion = request_.Version()});
        ending_ = Ending::AfterWrite;
        doWrite();
    }

    // Replies queue up in one buffer; its write is due by the write deadline of the first.
    void beginOutput() {
        if (output_.empty()) {
            batchDeadline_ = writeDeadline_;
        }
    }

    void flushOrRead() {
        if (!output_.empty()) {
            doWrite();
            return;
        }
        doRead();
    }

    void flushOrClose() {
        if (!output_.empty()) {
            doWrite();
            return;
        }
        closeNow();
    }

    void doRead() {
        if (!parser_) {
            setDeadline(after(Clock::now(), settings_.idleTimeout));
        } else {
            setDeadline(headerSeen_ ? wholeDeadline_ : headerDeadline_);
        }
        const std::size_t wanted = headerSeen_ && parser_ ? kBodyReadBytes : kHeaderReadBytes;
        const std::size_t free = input_.capacity() - input_.size();
        reading_ = true;
        stream_.AsyncReadSome(input_.prepare(std::max(wanted, free)),
                              [self = shared_from_this()](ErrorCode ec, std::size_t bytes) {
                                  self->onRead(ec, bytes);
                              });
    }

    void onRead(ErrorCode ec, std::size_t bytes) {
        reading_ = false;
        if (closed_) {
            return;
        }
        if (resumeDeferred_) {
            resumeDeferred_ = false;
            if (ec && ec != net::error::operation_aborted) {
                closeNow();
                return;
            }
            input_.commit(bytes);
            afterDeferred();
            return;
        }
        if (ec) {
            closeNow();
            return;
        }
        input_.commit(bytes);
        if (ending_ == Ending::Lingering) {
            input_.consume(input_.size());
            lingerRead();
            return;
        }
        if (open_) {
            onParkedInput();
            return;
        }
        advance();
    }

    void onParkedInput() {
        if (input_.size() > kParkedInputLimit) {
            closeNow();
            return;
        }
        parkedRead();
    }

    void doWrite() {
        if (batchDeadline_ != kNever && Clock::now() >= batchDeadline_) {
            closeNow();
            return;
        }
        setDeadline(batchDeadline_);
        writing_ = true;
        stream_.AsyncWrite(
            net::buffer(output_),
            [self = shared_from_this()](ErrorCode ec, std::size_t) { self->onWrite(ec); });
    }

    void onWrite(ErrorCode ec) {
        writing_ = false;
        if (closed_) {
            return;
        }
        if (ec) {
            closeNow();
            return;
        }
        releaseIfLarge(output_);
        output_.clear();
        if (ending_ == Ending::AfterWrite) {
            startLinger();
            return;
        }
        if (open_) {
            continueOpen();
            return;
        }
        if (!parser_ && input_.size() == 0 && input_.capacity() > kKeptBufferBytes) {
            input_.shrink_to_fit();
        }
        advance();
    }

    // The last reply is out: tell the client and drop what it still sends for a moment.
    void startLinger() {
        ending_ = Ending::Lingering;
        // Fails only when the peer is gone; the linger read then ends at once.
        ErrorCode ignored;
        stream_.Socket().shutdown(tcp::socket::shutdown_send, ignored);
        input_.consume(input_.size());
        setDeadline(Clock::now() + kLingerTime);
        lingerRead();
    }

    void lingerRead() {
        reading_ = true;
        stream_.AsyncReadSome(input_.prepare(kHeaderReadBytes),
                              [self = shared_from_this()](ErrorCode ec, std::size_t bytes) {
                                  self->onRead(ec, bytes);
                              });
    }

    // The timer fires at the earliest deadline it was set to; a later deadline is checked
    // when it fires, so that moving a deadline forward costs nothing.
    void setDeadline(Clock::time_point deadline) {
        deadline_ = deadline;
        if (deadline == kNever || (timerArmed_ && timerExpiry_ <= deadline)) {
            return;
        }
        timerArmed_ = true;
        timerExpiry_ = deadline;
        timer_.expires_at(deadline);
        timer_.async_wait([self = shared_from_this(), generation = ++timerGeneration_](
                              ErrorCode ec) { self->onTimer(ec, generation); });
    }

    void onTimer(ErrorCode ec, std::uint64_t generation) {
        if (ec || generation != timerGeneration_ || closed_) {
            return;
        }
        timerArmed_ = false;
        if (deadline_ == kNever) {
            return;
        }
        if (Clock::now() >= deadline_) {
            closeNow();
            return;
        }
        setDeadline(deadline_);
    }

    void closeNow() {
        if (closed_) {
            return;
        }
        closed_ = true;
        leaveRegistry();
        if (open_) {
            open_->MarkClosed();
            open_.reset();
        }
        heldBody_.clear();
        // The connection ends either way, and close releases the descriptor even when it
        // reports an error.
        ErrorCode ignored;
        timer_.cancel();
        stream_.Socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.Socket().close(ignored);
    }

    void leaveRegistry() noexcept {
        if (registered_) {
            registered_ = false;
            registry_.Remove(this);
        }
    }

    static void releaseIfLarge(std::string& buffer) {
        if (buffer.capacity() > kKeptBufferBytes) {
            std::string().swap(buffer);
        }
    }

    ConnectionStream stream_;
    const ConnectionSettings& settings_;
    ConnectionRegistry& registry_;
    Timer timer_;
    std::string peer_;
    boost::beast::flat_buffer input_;
    std::optional<RequestParser> parser_;
    Request request_;
    ResponseWriter writer_;
    std::string output_;
    Clock::time_point headerDeadline_ = kNever;
    Clock::time_point wholeDeadline_ = kNever;
    Clock::time_point writeDeadline_ = kNever;
    Clock::time_point batchDeadline_ = kNever;
    Clock::time_point deadline_ = kNever;
    Clock::time_point timerExpiry_ = kNever;
    std::uint64_t timerGeneration_ = 0;
    bool timerArmed_ = false;
    std::size_t headerBytes_ = 0;
    bool headerSeen_ = false;
    bool continuePending_ = false;
    Ending ending_ = Ending::None;
    bool registered_ = false;
    bool closed_ = false;
    // The reply the handler left open, while it is (see park).
    std::shared_ptr<OpenReply> open_;
    std::vector<SharedBytes> heldBody_;  // of a deferred reply, until it ends
    std::vector<SharedBytes> inFlight_;  // of a stream, being written
    std::vector<net::const_buffer> buffers_;
    bool reading_ = false;
    bool writing_ = false;
    // The read that waited for the client was cancelled so that the deferred reply goes out.
    bool resumeDeferred_ = false;
};

}  // namespace

ConnectionRegistry::~ConnectionRegistry() {
    if (!open_.empty()) {
        process::WriteStderr(kOutlivedRegistry);
        std::abort();
    }
}

bool ConnectionRegistry::Add(const void* connection, int descriptor) {
    std::lock_guard lock(mutex_);
    if (shut_) {
        return false;
    }
    open_.emplace(connection, descriptor);
    return true;
}

void ConnectionRegistry::Remove(const void* connection) noexcept {
    std::lock_guard lock(mutex_);
    open_.erase(connection);
}

std::size_t ConnectionRegistry::Count() {
    std::lock_guard lock(mutex_);
    return open_.size();
}

void ConnectionRegistry::ShutdownAll() {
    std::lock_guard lock(mutex_);
    shut_ = true;
    for (const auto& [connection, descriptor] : open_) {
        // Fails only for a socket the peer has ended already, which has nothing left to end.
        (void)::shutdown(descriptor, SHUT_RDWR);
    }
}

void StartConnection(ConnectionSocket socket, const ConnectionSettings& settings,
                     ConnectionRegistry& registry, std::shared_ptr<net::ssl::context> tls) {
    std::make_shared<Connection>(std::move(socket), settings, registry, std::move(tls))->Start();
}

}  // namespace platform::http::detail
