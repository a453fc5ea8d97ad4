#include "platform/text/duration.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace platform::text {
namespace {

constexpr std::uint64_t kMicrosecond = 1000;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;

constexpr std::string_view kNanoUnit = "ns";
constexpr std::string_view kMicroUnit = "\u00B5s";  // the micro sign, not the Greek mu
constexpr std::string_view kMilliUnit = "ms";

// The text is built from its end towards its start, the way the digits fall out of division.
class Backwards {
  public:
    void Put(char c) { *--start_ = c; }
    void Put(std::string_view text) {
        for (auto c = text.rbegin(); c != text.rend(); ++c) {
            Put(*c);
        }
    }
    void PutInteger(std::uint64_t value) {
        do {
            Put(static_cast<char>('0' + value % 10));
            value /= 10;
        } while (value > 0);
    }
    // Takes the last `digits` decimal digits of value as its fraction; trailing zeros and a bare
    // point are left out. Returns the whole part.
    std::uint64_t PutFraction(std::uint64_t value, int digits) {
        bool significant = false;
        for (int i = 0; i < digits; ++i) {
            const auto digit = static_cast<char>('0' + value % 10);
            value /= 10;
            significant = significant || digit != '0';
            if (significant) {
                Put(digit);
            }
        }
        if (significant) {
            Put('.');
        }
        return value;
    }
    std::string Text() const {
        const char* const end = buffer_.data() + buffer_.size();
        return std::string(start_, static_cast<std::size_t>(end - start_));
    }

  private:
    std::array<char, 40> buffer_{};  // the longest span, 2562047h47m16.854775808s, fits
    char* start_ = buffer_.data() + buffer_.size();
};

void putBelowSecond(Backwards& out, std::uint64_t nanos) {
    if (nanos < kMicrosecond) {
        out.Put(kNanoUnit);
        out.PutInteger(nanos);
        return;
    }
    const bool micro = nanos < kMillisecond;
    out.Put(micro ? kMicroUnit : kMilliUnit);
    out.PutInteger(out.PutFraction(nanos, micro ? 3 : 6));
}

void putFromSecond(Backwards& out, std::uint64_t nanos) {
    out.Put('s');
    std::uint64_t seconds = out.PutFraction(nanos, 9);
    out.PutInteger(seconds % 60);
    const std::uint64_t minutes = seconds / 60;
    if (minutes == 0) {
        return;
    }
    out.Put('m');
    out.PutInteger(minutes % 60);
    const std::uint64_t hours = minutes / 60;
    if (hours == 0) {
        return;
    }
    out.Put('h');
    out.PutInteger(hours);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds span) {
    const std::int64_t count = span.count();
    if (count == 0) {
        return "0s";
    }
    // Unsigned magnitude, so that the most negative span has one too.
    const std::uint64_t magnitude =
        count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    Backwards out;
    if (magnitude < kSecond) {
        putBelowSecond(out, magnitude);
    } else {
        putFromSecond(out, magnitude);
    }
    if (count < 0) {
        out.Put('-');
    }
    return out.Text();
}

}  // namespace platform::text
