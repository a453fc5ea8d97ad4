#pragma once
// The two line layouts of log entries: the plain key=value layout and the coloured terminal
// layout. Which one the process uses is fixed by whether standard error was a terminal when the
// process started.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/logging/logging.hpp"

namespace platform::logging {

// time="<RFC 3339 local time>" level=<level> msg=<message> and a line feed; msg is left out
// when the message is empty.
void AppendPlain(fmt::memory_buffer& out, Level level,
                 std::chrono::system_clock::time_point created, std::string_view message);

// Colour, four-letter level, seconds since process start and the message padded to 44
// characters.
void AppendTerminal(fmt::memory_buffer& out, Level level, std::int64_t secondsSinceStart,
                    std::string_view message);

// Adds the field reason=<reason> (quoted like a message) at the end of the entry in out, before
// its line feed; nothing when reason is empty.
void AppendReason(fmt::memory_buffer& out, std::string_view reason);

// Whether standard error was a terminal when the process started.
bool UsesTerminalLayout();

// The entry in the layout of the process, stamped with the current time; a reason, when there
// is one, follows the message as its own field.
void AppendEntry(fmt::memory_buffer& out, Level level, std::string_view message,
                 std::string_view reason = {});

}  // namespace platform::logging
