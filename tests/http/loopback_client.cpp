/*
 * Talks to a server on the loopback address through a blocking TCP socket and hands received bytes
 * back cut at exact places. ReadUntil, ReadHead and ReadReply look in buffer_ first, call fill
 * when they need more, and remove what they consume, so the start of a later pipelined reply stays
 * there for the next call. Each of them fixes one deadline at its start and passes it to its
 * fills, so bytes that trickle in cannot stretch the wait. The constructor opens the connection
 * and the destructor closes it; fd_ is -1 when there is none.
 */
#include "tests/http/loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace httpTest {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF, and a plain char may be negative.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trim(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) {
        return {};
    }
    // Both positions are inclusive, hence the + 1: for " 12 " begin is 1, the last non-blank is 2,
    // and the length is 2.
    return std::string(text.substr(begin, text.find_last_not_of(" \t") - begin + 1));
}

}  // namespace

LoopbackClient::LoopbackClient(std::uint16_t port, bool ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    int rc = -1;
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    if (rc != 0) {
        ::close(fd_);
        // Connected() tests for this value, and it keeps the destructor from closing the same
        // descriptor number twice.
        fd_ = -1;
        return;
    }
    // Without this, a small send could be held back until earlier bytes are acknowledged, which
    // would blur tests that send a request in pieces.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

LoopbackClient::~LoopbackClient() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string LoopbackClient::LocalAddress() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET6) {
        const auto* address = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof(text));
        // An IPv6 address contains colons itself, so it is put in brackets to keep the port apart,
        // as in [::1]:80.
        return fmt::format("[{}]:{}", text, ntohs(address->sin6_port));
    }
    const auto* address = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
    return fmt::format("{}:{}", text, ntohs(address->sin_port));
}

bool LoopbackClient::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, so the loop drops what was sent and goes on.
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // signal that would end the test process.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Waits for one readable event and appends the result of a single recv, so callers loop until they
// have enough. Time left is cut to whole milliseconds, and with none left the socket is not looked
// at.
LoopbackClient::Fill LoopbackClient::fill(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd poller{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&poller, 1, static_cast<int>(left.count())) <= 0) {
        return Fill::Timeout;
    }
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
    // Zero is an orderly end by the server and a negative result an error such as a reset; callers
    // see both as Closed.
    if (got <= 0) {
        return Fill::Closed;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return Fill::Data;
}

std::optional<std::string> LoopbackClient::takeHead(Clock::time_point deadline) {
    for (;;) {
        // The search covers the whole buffer after every fill, so a terminator split between two
        // receives is still found.
        const std::size_t end = buffer_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = buffer_.substr(0, end + 4);
            buffer_.erase(0, end + 4);
            return head;
        }
        if (fill(deadline) != Fill::Data) {
            return std::nullopt;
        }
    }
}

std::optional<std::string> LoopbackClient::ReadUntil(std::string_view text) {
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
        const std::size_t at = buffer_.find(text);
        if (at != std::string::npos) {
            std::string taken = buffer_.substr(0, at + text.size());
            buffer_.erase(0, at + text.size());
            return taken;
        }
        if (fill(deadline) != Fill::Data) {
            return std::nullopt;
        }
    }
}

std::optional<std::string> LoopbackClient::ReadHead() {
    return takeHead(Clock::now() + kPatience);
}

std::optional<Reply> LoopbackClient::ReadReply(bool toHead) {
    const auto deadline = Clock::now() + kPatience;
    // Head and body share one deadline.
    const auto head = takeHead(deadline);
    if (!head) {
        return std::nullopt;
    }
    Reply reply;
    // The code follows "HTTP/1.1 ", which is nine characters, so "HTTP/1.1 200 OK" has its digits
    // at 9 to 11.
    reply.status = std::atoi(head->substr(9, 3).c_str());
    std::size_t line = head->find("\r\n") + 2;
    // The last two bytes are the empty line's CRLF. A head without fields starts with line equal
    // to size() - 2, so the loop does not run.
    while (line < head->size() - 2) {
        const std::size_t end = head->find("\r\n", line);
        const std::string_view field(head->data() + line, end - line);
        const std::size_t colon = field.find(':');
        // A field name that occurs again replaces the earlier value.
        reply.headers[lower(field.substr(0, colon))] = trim(field.substr(colon + 1));
        line = end + 2;
    }
    const auto length = reply.headers.find("content-length");
    // A reply to HEAD may state a length without sending a body; waiting for one would time out or
    // swallow the next reply.
    const std::size_t bodyLength =
        toHead || length == reply.headers.end() ? 0 : std::stoul(length->second);
    while (buffer_.size() < bodyLength) {
        if (fill(deadline) != Fill::Data) {
            return std::nullopt;
        }
    }
    reply.body = buffer_.substr(0, bodyLength);
    buffer_.erase(0, bodyLength);
    return reply;
}

bool LoopbackClient::ClosedWithin(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Only growth after this point counts as something sent; bytes that were already buffered do
    // not make the check fail.
    const std::size_t before = buffer_.size();
    for (;;) {
        const Fill result = fill(deadline);
        if (result == Fill::Closed) {
            return buffer_.size() == before;
        }
        if (result == Fill::Timeout) {
            return false;
        }
    }
}

bool LoopbackClient::QuietFor(std::chrono::milliseconds duration) {
    const std::size_t before = buffer_.size();
    // One fill decides it, since either data or a close within the duration already breaks the
    // silence.
    return fill(Clock::now() + duration) == Fill::Timeout && buffer_.size() == before;
}

}  // namespace httpTest
