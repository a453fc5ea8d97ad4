#pragma once
// The progress line of a long run on a terminal: objects done of the total, the share done,
// objects written, rate, elapsed and remaining time, redrawn in place at most every
// kRedrawInterval. Each drawing clears the line and leaves the cursor at its start, so a failure
// line written meanwhile replaces it rather than trailing after it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace progress {

inline constexpr std::chrono::milliseconds kRedrawInterval{250};

class ProgressLine {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sink = std::function<void(std::string_view)>;

    // A disabled line writes nothing at all. total is the number of objects of the run; a
    // negative one counts as none.
    ProgressLine(bool enabled, std::int64_t total, Sink sink,
                 Clock clock = std::chrono::steady_clock::now);

    // done counts the objects handled so far, written those whose file was written.
    void Update(std::int64_t done, std::int64_t written);
    // The final state on a line of its own.
    void Finish(std::int64_t done, std::int64_t written);

  private:
    std::string text(std::int64_t done, std::int64_t written,
                     std::chrono::steady_clock::time_point now) const;

    bool enabled_;
    std::int64_t total_;
    Sink sink_;
    Clock clock_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDrawn_;
};

}  // namespace progress
