#pragma once
// Finds the key name in a request target. The key is always the third "/"-separated element
// of the raw target, whatever path the route was registered under.
#include <string_view>

namespace essentials {

// The third "/"-separated element of rawTarget (empty elements count), up to its first "?";
// empty when there is no third element. Still percent-encoded; a view into rawTarget.
std::string_view CutKeyFromURL(std::string_view rawTarget);

}  // namespace essentials
