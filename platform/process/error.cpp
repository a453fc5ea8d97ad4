#include "platform/process/error.hpp"

#include <array>
#include <cstring>

namespace platform {

std::string SystemReason(int number) {
    std::array<char, 128> buffer{};
    // The GNU strerror_r returns its text, which need not be in the buffer.
    return ::strerror_r(number, buffer.data(), buffer.size());
}

}  // namespace platform
