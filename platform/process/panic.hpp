#pragma once
// The exception raised where going on is pointless; its value is the message text.
#include <stdexcept>

namespace platform::process {

class Panic : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace platform::process
