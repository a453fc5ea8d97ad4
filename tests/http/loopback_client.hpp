#pragma once
// A raw HTTP/1 client over a loopback socket, for tests that must control every byte sent and
// see every byte received. Every wait is bounded, so a server fault fails a test instead of
// hanging it.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace httpTest {

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The value of a field by its lower-case name, empty when absent.
    std::string Header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

class LoopbackClient {
  public:
    // Connects to the port on 127.0.0.1 (or ::1 with ipv6); Connected() tells whether it did.
    explicit LoopbackClient(std::uint16_t port, bool ipv6 = false);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool Connected() const { return fd_ >= 0; }
    // "ip:port" of this end, as the server should report it.
    std::string LocalAddress() const;

    bool Send(std::string_view bytes);
    // One reply framed by Content-Length; a reply to HEAD carries no body. nullopt when the
    // connection ends or nothing complete arrives in time.
    std::optional<Reply> ReadReply(bool toHead = false);
    // Everything up to and including the first empty line.
    std::optional<std::string> ReadHead();
    // Everything up to and including the first occurrence of text.
    std::optional<std::string> ReadUntil(std::string_view text);
    // True when the server closes the connection within the time, with nothing more sent.
    bool ClosedWithin(std::chrono::milliseconds limit);
    // True when the connection stays open and silent for the whole time.
    bool QuietFor(std::chrono::milliseconds duration);

  private:
    enum class Fill { Data, Closed, Timeout };
    Fill fill(std::chrono::steady_clock::time_point deadline);
    std::optional<std::string> takeHead(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
};

inline constexpr auto kPatience = std::chrono::seconds(10);

}  // namespace httpTest
