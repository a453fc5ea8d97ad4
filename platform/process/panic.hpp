#pragma once
// The exception raised where going on is pointless; its value is the message text. It may carry
// the system's reason beside a fixed text, for whoever logs it.
#include <stdexcept>
#include <string>
#include <utility>

namespace platform::process {

class Panic : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    Panic(const std::string& text, std::string reason)
        : std::runtime_error(text), reason_(std::move(reason)) {}

    // Empty when there is none.
    const std::string& Reason() const { return reason_; }

  private:
    std::string reason_;
};

}  // namespace platform::process
