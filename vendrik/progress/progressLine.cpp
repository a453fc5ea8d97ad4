/*
 * Turns a running count into a status text and hands it to the sink supplied by the caller. The
 * constructor fixes the start time, Update drops calls that come too soon after the last drawing,
 * and Finish draws regardless of that interval. When disabled, neither the clock nor the sink is
 * called.
 */
#include "vendrik/progress/progressLine.hpp"

#include <fmt/format.h>

#include "platform/text/duration.hpp"

namespace progress {
namespace {

constexpr std::string_view kClearLine = "\x1b[K";
constexpr const char* kLine = "{} objects written, {:.0f} objects/s, {} elapsed";

}  // namespace

ProgressLine::ProgressLine(bool enabled, Sink sink, Clock clock)
    : enabled_(enabled), sink_(std::move(sink)), clock_(std::move(clock)) {
    if (enabled_) {
        start_ = clock_();
        // Counting from the start delays the first drawing by a full interval, so a run under 250
        // ms shows only its final line.
        lastDrawn_ = start_;
    }
}

void ProgressLine::Update(std::int64_t written) {
    if (!enabled_) {
        return;
    }
    const auto now = clock_();
    if (now - lastDrawn_ < kRedrawInterval) {
        return;
    }
    lastDrawn_ = now;
    sink_(fmt::format("{}{}\r", kClearLine, text(written, now)));
}

void ProgressLine::Finish(std::int64_t written) {
    if (!enabled_) {
        return;
    }
    sink_(fmt::format("{}{}\n", kClearLine, text(written, clock_())));
}

std::string ProgressLine::text(std::int64_t written,
                               std::chrono::steady_clock::time_point now) const {
    const std::chrono::duration<double> elapsed = now - start_;
    // The rate is the average since the start, so 500 objects in 2 s give 250; the test avoids
    // dividing by zero.
    const double rate = elapsed.count() > 0 ? static_cast<double>(written) / elapsed.count() : 0;
    return fmt::format(kLine, written, rate,
                       platform::text::FormatDuration(
                           std::chrono::duration_cast<std::chrono::milliseconds>(now - start_)));
}

}  // namespace progress
