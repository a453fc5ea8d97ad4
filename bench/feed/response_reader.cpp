/*
 * Parses a response with a state machine that can stop at any byte and go on with the next call.
 * Feed hands the unread bytes to the step for the current state, which takes its share from the
 * front of the view and sets the state for what follows. Unfinished heads and chunk lines wait in
 * pending_, while body bytes go to the sink at once, unbuffered. Once a response is complete, the
 * caller has to call Reset before it feeds the next one.
 */
#include "response_reader.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace feedbench {
namespace {

// Bounds what pending_ may gather while the end of a head or chunk line is still to come.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

// Leaves the error text as it is, so Error() has a meaning only after Feed returned false.
void ResponseReader::Reset() {
    state_ = State::head;
    status_ = 0;
    pending_.clear();
    remaining_ = 0;
}

bool ResponseReader::fail(std::string text) {
    error_ = std::move(text);
    return false;
}

bool ResponseReader::Feed(std::string_view bytes) {
    // Every step takes at least one byte or fails, so the loop ends. One read may hold the head,
    // several chunks and the trailer.
    while (!bytes.empty()) {
        switch (state_) {
            case State::head:
                if (!feedHead(bytes)) {
                    return false;
                }
                break;
            case State::chunkSize:
            case State::trailer:
                if (!feedChunkSize(bytes)) {
                    return false;
                }
                break;
            case State::chunkData:
            case State::lengthBody:
            case State::untilClose:
                feedData(bytes);
                break;
            case State::chunkDataEnd:
                if (!feedLineEnd(bytes)) {
                    return false;
                }
                break;
            case State::complete:
                return fail("bytes after the end of a response");
        }
    }
    return true;
}

bool ResponseReader::feedHead(std::string_view& bytes) {
    const std::size_t before = pending_.size();
    pending_.append(bytes);
    // The blank line can be split between two reads, so the search starts three bytes back: with
    // "\r\n\r" pending and "\n" arriving, the match begins in the old bytes.
    const std::size_t end = pending_.find(kHeadEnd, before >= 3 ? before - 3 : 0);
    if (end == std::string::npos) {
        bytes = {};
        return pending_.size() <= kMaxHeadBytes || fail("response head too long");
    }
    // Counts only the newly received bytes of the head: with 10 bytes pending and the blank line
    // found at 8, 8 + 4 - 10 = 2 are taken, and the rest is body.
    const std::size_t used = end + kHeadEnd.size() - before;
    bytes.remove_prefix(used);
    const std::string head = pending_.substr(0, end);
    pending_.clear();
    return parseHead(head);
}

bool ResponseReader::parseHead(std::string_view head) {
    const std::size_t lineEnd = std::min(head.find("\r\n"), head.size());
    const std::string_view statusLine = head.substr(0, lineEnd);
    const std::size_t space = statusLine.find(' ');
    // The number ends at the first character that is no digit, so "HTTP/1.1 200 OK" gives 200.
    if (space == std::string_view::npos ||
        std::from_chars(statusLine.data() + space + 1, statusLine.data() + statusLine.size(),
                        status_)
                .ec != std::errc()) {
        return fail("malformed status line: " + std::string(statusLine));
    }
    bool chunked = false;
    bool sized = false;
    std::string_view rest = head.substr(lineEnd);
    while (!rest.empty()) {
        // The rest begins with the line break of the line before, which goes first.
        rest.remove_prefix(std::min<std::size_t>(2, rest.size()));
        const std::size_t next = std::min(rest.find("\r\n"), rest.size());
        const std::string_view line = rest.substr(0, next);
        rest.remove_prefix(next);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "transfer-encoding") && equalsIgnoringCase(value, "chunked")) {
            chunked = true;
        } else if (equalsIgnoringCase(name, "content-length")) {
            sized = std::from_chars(value.data(), value.data() + value.size(), remaining_).ec ==
                    std::errc();
        }
    }
    // Chunked framing wins over a length, as HTTP/1.1 has it; the size of the first chunk then
    // overwrites remaining_.
    if (chunked) {
        state_ = State::chunkSize;
    } else if (sized) {
        // Without body bytes feedData would never run to end the response, so a length of 0
        // completes it here.
        state_ = remaining_ == 0 ? State::complete : State::lengthBody;
    } else {
        state_ = State::untilClose;
    }
    return true;
}

// A chunk-size line, or while in the trailer one of its lines (the empty one ends the body).
bool ResponseReader::feedChunkSize(std::string_view& bytes) {
    const std::size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
        pending_.append(bytes);
        bytes = {};
        return pending_.size() <= kMaxHeadBytes || fail("chunk line too long");
    }
    pending_.append(bytes.substr(0, newline));
    bytes.remove_prefix(newline + 1);
    std::string_view line = trim(pending_);
    if (state_ == State::trailer) {
        if (line.empty()) {
            state_ = State::complete;
        }
        pending_.clear();
        return true;
    }
    // Drops chunk extensions: "1a;name=value" leaves "1a", which is 26 in hexadecimal.
    line = line.substr(0, std::min(line.find(';'), line.size()));
    std::size_t size = 0;
    if (std::from_chars(line.data(), line.data() + line.size(), size, 16).ec != std::errc()) {
        return fail("malformed chunk size: " + pending_);
    }
    pending_.clear();
    remaining_ = size;
    // A chunk of size 0 is the last one, and trailer lines up to an empty line follow it.
    state_ = size == 0 ? State::trailer : State::chunkData;
    return true;
}

void ResponseReader::feedData(std::string_view& bytes) {
    if (state_ == State::untilClose) {
        sink_(bytes);
        bytes = {};
        return;
    }
    const std::size_t take = std::min(remaining_, bytes.size());
    sink_(bytes.substr(0, take));
    bytes.remove_prefix(take);
    remaining_ -= take;
    if (remaining_ == 0) {
        // Data of a chunk is followed by a line break of its own, while a body with a length ends
        // right here.
        state_ = state_ == State::chunkData ? State::chunkDataEnd : State::complete;
    }
}

bool ResponseReader::feedLineEnd(std::string_view& bytes) {
    const std::size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
        // The carriage return can arrive without its line feed; the state stays, and the next read
        // goes on looking.
        bytes = {};
        return true;
    }
    bytes.remove_prefix(newline + 1);
    state_ = State::chunkSize;
    return true;
}

}  // namespace feedbench
