#include "vendrik/progress/progressLine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace progress {
namespace {

constexpr std::string_view kClearLine = "\x1b[K";
constexpr const char* kLine =
    "{} of {} objects ({:.1f}%), {} written, {:.0f} objects/s, {:.1f} s elapsed, {}";
constexpr const char* kTimeLeft = "{:.1f} s left";
constexpr const char* kTimeLeftUnknown = "time left unknown";

// Rounded down to a tenth, so that a run shows 100.0% only once every object is done.
double percentDone(std::int64_t done, std::int64_t total) {
    if (total <= 0) {
        return 100.0;
    }
    return std::floor(1000.0 * static_cast<double>(done) / static_cast<double>(total)) / 10.0;
}

}  // namespace

ProgressLine::ProgressLine(bool enabled, std::int64_t total, Sink sink, Clock clock)
    : enabled_(enabled),
      total_(std::max<std::int64_t>(total, 0)),
      sink_(std::move(sink)),
      clock_(std::move(clock)) {
    if (enabled_) {
        start_ = clock_();
        lastDrawn_ = start_;
    }
}

void ProgressLine::Update(std::int64_t done, std::int64_t written) {
    if (!enabled_) {
        return;
    }
    const auto now = clock_();
    if (now - lastDrawn_ < kRedrawInterval) {
        return;
    }
    lastDrawn_ = now;
    sink_(fmt::format("{}{}\r", kClearLine, text(done, written, now)));
}

void ProgressLine::Finish(std::int64_t done, std::int64_t written) {
    if (!enabled_) {
        return;
    }
    sink_(fmt::format("{}{}\n", kClearLine, text(done, written, clock_())));
}

// The rate and the time left go by the objects done, failed writes included.
std::string ProgressLine::text(std::int64_t done, std::int64_t written,
                               std::chrono::steady_clock::time_point now) const {
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    const std::int64_t remaining = std::max<std::int64_t>(total_ - done, 0);
    const std::string left = remaining == 0 ? fmt::format(kTimeLeft, 0.0)
                             : rate > 0
                                 ? fmt::format(kTimeLeft, static_cast<double>(remaining) / rate)
                                 : std::string(kTimeLeftUnknown);
    return fmt::format(kLine, done, total_, percentDone(done, total_), written, rate, elapsed,
                       left);
}

}  // namespace progress
