#pragma once
// A reply that outlives its handler: the handler opens it, returns, and whoever holds it writes
// to it later from any thread, while the connection waits without a thread of its own.
//
// Two kinds: a deferred reply is sent whole (with Content-Length) once it is ended, with the
// status given then, and the connection goes on with its next request; a stream sends its header
// at once and every write as it comes, delimited by the close of the connection, which follows
// its end.
//
// Thread model: the holder's calls (Write, End, Queued, Closed) take the reply's mutex and never
// wait on the connection; the connection is told through its waker, which posts to the
// connection's own strand and is never called under the mutex. The connection takes what was
// queued on its strand, writes it, and marks the reply closed when it closes; from then on writes
// are dropped. The queue holds shared buffers, so one buffer written to many replies is one copy.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::http {

using SharedBytes = std::shared_ptr<const std::string>;

class OpenReply {
  public:
    enum class Kind : std::uint8_t { Deferred, Stream };

    explicit OpenReply(Kind kind) : kind_(kind) {}
    OpenReply(const OpenReply&) = delete;
    OpenReply& operator=(const OpenReply&) = delete;

    Kind GetKind() const { return kind_; }

    // Queues bytes of the body; false (and nothing queued) once the reply is ended or closed.
    bool Write(SharedBytes bytes);
    // Ends the reply. A deferred reply is then sent with this status (0: 200); a stream ignores
    // it. Later calls do nothing.
    void End(int status = 0);
    // Bytes queued and not yet written to the connection.
    std::size_t Queued() const;
    // Bytes written to the connection so far.
    std::uint64_t Sent() const;
    // Whether the connection closed (the client left, or the server closes), or the reply ended.
    bool Closed() const;

    // For the connection, on its strand.
    struct Taken {
        std::vector<SharedBytes> bytes;
        bool ended = false;
        int status = 0;
    };
    // Sets the waker, called whenever something is queued or the reply ends; it is called at
    // once when that happened already.
    void Attach(std::function<void()> waker);
    // Takes what is queued; the waker is called again for anything queued after this.
    Taken Take();
    // The written bytes left the queue.
    void Delivered(std::size_t bytes);
    // The connection is gone: drops the queue and the waker, and refuses later writes.
    void MarkClosed();

  private:
    void wakeIfDue(std::unique_lock<std::mutex>& lock);

    const Kind kind_;
    mutable std::mutex mutex_;
    std::vector<SharedBytes> queue_;
    std::size_t queued_ = 0;
    std::uint64_t sent_ = 0;
    bool ended_ = false;
    bool closed_ = false;
    bool woken_ = false;  // the waker was called and Take has not run since
    int status_ = 0;
    std::function<void()> waker_;
};

}  // namespace platform::http
