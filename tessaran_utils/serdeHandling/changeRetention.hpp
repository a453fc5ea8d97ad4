#pragma once
// Internal to the unit: up to which number the change table may be pruned. Every number up to a
// cursor's horizon was committed (or given up) when the horizon got there, so the horizon the
// cursor had `keep` ago covers only rows older than `keep`. The server remembers its horizons
// since then, one per change of the horizon, and prunes up to the one that was current `keep`
// ago; a follower that lags further finds its rows gone and refreshes everything instead.
#include <chrono>
#include <cstdint>
#include <deque>

namespace serdeHandling {

class changeRetention {
  public:
    using clock = std::chrono::steady_clock;

    explicit changeRetention(clock::duration keep) : keep_(keep) {}

    // Notes the cursor's horizon after a poll.
    void Note(clock::time_point now, std::int64_t horizon) {
        if (seen_.empty() || seen_.back().horizon != horizon) {
            seen_.push_back(sample{now, horizon});
        }
        forget(now);
    }
    // The number up to which every row is older than `keep`; 0 while none is known to be.
    std::int64_t PruneBound(clock::time_point now) {
        forget(now);
        if (seen_.empty() || now - seen_.front().at < keep_) {
            return 0;
        }
        return seen_.front().horizon;
    }

  private:
    struct sample {
        clock::time_point at;
        std::int64_t horizon;
    };

    // Keeps the newest sample that is older than `keep` and the ones after it.
    void forget(clock::time_point now) {
        while (seen_.size() > 1 && now - seen_[1].at >= keep_) {
            seen_.pop_front();
        }
    }

    clock::duration keep_;
    std::deque<sample> seen_;
};

}  // namespace serdeHandling
