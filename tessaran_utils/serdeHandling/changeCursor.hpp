#pragma once
// Internal to the unit: which numbers of the change table a server has handled. Numbers come from
// a sequence and are taken when a change's statement runs, so a poll can see a later number
// committed before an earlier one (its transaction still open). The cursor keeps the horizon, up
// to which every number is handled, and the handled numbers beyond it; the next poll asks for
// everything beyond the horizon again, so a late number is still found. A number that stays
// missing for `patience` belongs to a statement that failed and is given up.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>

namespace serdeHandling {

class changeCursor {
  public:
    using clock = std::chrono::steady_clock;

    explicit changeCursor(clock::duration patience) : patience_(patience) {}

    // Every number up to `end` counts as handled.
    void Start(std::int64_t end) {
        horizon_ = end;
        handled_.clear();
        gapSince_.reset();
    }
    std::int64_t Horizon() const { return horizon_; }
    // Whether the number is new to the cursor; it counts as handled from now on.
    bool Take(std::int64_t change) { return change > horizon_ && handled_.insert(change).second; }
    // Every number up to `end` counts as handled from now on (the rows up to it are gone); the
    // handled numbers beyond it stay.
    void Pass(std::int64_t end) {
        if (end <= horizon_) {
            return;
        }
        horizon_ = end;
        handled_.erase(handled_.begin(), handled_.upper_bound(end));
        gapSince_.reset();
    }
    // Moves the horizon over the handled numbers that follow it, and over a gap older than the
    // patience.
    void Advance(clock::time_point now) {
        for (;;) {
            while (!handled_.empty() && *handled_.begin() == horizon_ + 1) {
                horizon_ = *handled_.begin();
                handled_.erase(handled_.begin());
                gapSince_.reset();
            }
            if (handled_.empty()) {
                gapSince_.reset();
                return;
            }
            if (!gapSince_) {
                gapSince_ = now;
                return;
            }
            if (now - *gapSince_ <= patience_) {
                return;
            }
            horizon_ = *handled_.begin() - 1;
            gapSince_.reset();
        }
    }

  private:
    clock::duration patience_;
    std::int64_t horizon_ = 0;
    std::set<std::int64_t> handled_;
    std::optional<clock::time_point> gapSince_;
};

}  // namespace serdeHandling
