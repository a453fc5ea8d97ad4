#pragma once
// The error value of the whole code base: a message text, absent on success.
#include <optional>
#include <string>

namespace platform {

using Error = std::optional<std::string>;

// The system's text for an error number; safe on any thread, unlike strerror.
std::string SystemReason(int number);

}  // namespace platform
