#pragma once
// The change feed's texts: positions ("<epoch>-<n>", the epoch as 16 lowercase hex digits) and
// the entries as JSON, as Server-Sent Events and in a listing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessaran_utils/bTreeHandling/dataModel.hpp"

namespace changeFeed {

struct position {
    std::uint64_t epoch = 0;
    std::uint64_t n = 0;
};

std::string FormatPosition(position at);
// None for a text that is no position.
std::optional<position> ParsePosition(std::string_view text);

// One change as the feed holds it.
struct entry {
    std::uint64_t n = 0;
    std::string_view keyName;  // lives as long as the process
    bool clear = false;
    std::int64_t revNbr = -1;
    std::optional<bTreeHandling::DataModel> revision;
};

// {"position":…,"kind":"append"|"clear","key":…[,"revision":…[,"document":…]]}; the document
// only with withDocument and when the revision is held.
void AppendEntryJson(std::string& out, std::uint64_t epoch, const entry& change, bool withDocument);
// "id: <position>\nevent: <kind>\ndata: <entry JSON>\n\n".
void AppendEntryEvent(std::string& out, std::uint64_t epoch, const entry& change,
                      bool withDocument);
// The last event of a stream whose reader fell behind: the last position it was sent or passed
// over, also as the event's id, so that a browser resumes from there.
std::string OverflowEvent(position lastSent);

inline constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";

}  // namespace changeFeed
