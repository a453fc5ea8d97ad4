// An incremental reader of HTTP/1.1 responses as a client receives them: the head (status and
// framing), then the body, chunked or with a length, handed on in pieces as it arrives. Streams
// that never end (a watch, an event stream) and whole replies (a write's) read the same way.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace feedbench {

class ResponseReader {
  public:
    using BodySink = std::function<void(std::string_view)>;

    explicit ResponseReader(BodySink sink) : sink_(std::move(sink)) {}

    // Takes the bytes received; false once they cannot be a response (the reason in Error()).
    bool Feed(std::string_view bytes);
    // True once the head is in; Status() is its code.
    [[nodiscard]] bool HeadDone() const { return state_ != State::head; }
    [[nodiscard]] int Status() const { return status_; }
    // True once a whole body was read (never for a stream without an end).
    [[nodiscard]] bool Complete() const { return state_ == State::complete; }
    [[nodiscard]] const std::string& Error() const { return error_; }
    // Ready for the next response on the same connection.
    void Reset();

  private:
    enum class State {
        head,
        chunkSize,
        chunkData,
        chunkDataEnd,
        lengthBody,
        untilClose,
        trailer,
        complete
    };

    bool feedHead(std::string_view& bytes);
    bool parseHead(std::string_view head);
    bool feedChunkSize(std::string_view& bytes);
    void feedData(std::string_view& bytes);
    bool feedLineEnd(std::string_view& bytes);
    bool fail(std::string text);

    BodySink sink_;
    State state_ = State::head;
    int status_ = 0;
    std::string pending_;
    std::size_t remaining_ = 0;
    std::string error_;
};

}  // namespace feedbench
