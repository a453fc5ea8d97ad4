#pragma once
// Internal to the unit: which numbers of the change table a server has handled. Numbers come from
// a sequence and are taken when a change's statement runs, so a poll can see a later number
// committed before an earlier one (its transaction still open). The cursor keeps the horizon, up
// to which every number is handled or late, and the handled numbers beyond it; the next poll asks
// for everything beyond the horizon again, so a number that comes soon is found there. A number
// missing for `patience` becomes late: the horizon moves on, so that the polls do not read an
// ever longer tail again, and the late numbers are asked for one by one until they appear (a slow
// commit), their transaction is known to have ended without them (a statement that failed or was
// rolled back), or `lateLimit` passed. The database names transactions by ascending numbers: a
// late number is tagged with the first number not yet given out when it went late, and once every
// transaction below that tag has ended, a number still missing never comes. At most `lateKept`
// numbers are late at a time.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace serdeHandling {

class changeCursor {
  public:
    using clock = std::chrono::steady_clock;

    // The database's transaction numbers at one moment: the oldest still running and the first
    // not yet given out.
    struct transactions {
        std::int64_t oldestRunning;
        std::int64_t nextFree;
    };

    changeCursor(clock::duration patience, clock::duration lateLimit, std::size_t lateKept)
        : patience_(patience), lateLimit_(lateLimit), lateKept_(lateKept) {}

    // Every number up to `end` counts as handled.
    void Start(std::int64_t end) {
        horizon_ = end;
        handled_.clear();
        late_.clear();
        gapSince_.reset();
    }
    std::int64_t Horizon() const { return horizon_; }
    // Whether the number is new to the cursor (beyond the horizon and not handled, or late); it
    // counts as handled from now on.
    bool Take(std::int64_t change) {
        if (change <= horizon_) {
            return late_.erase(change) != 0;
        }
        return handled_.insert(change).second;
    }
    // Every number up to `end` counts as handled from now on (the rows up to it are gone); the
    // handled numbers beyond it stay.
    void Pass(std::int64_t end) {
        if (end <= horizon_) {
            return;
        }
        horizon_ = end;
        handled_.erase(handled_.begin(), handled_.upper_bound(end));
        late_.erase(late_.begin(), late_.upper_bound(end));
        gapSince_.reset();
    }
    // Whether a number beyond the horizon is awaited or late, so that the transactions matter.
    bool Waiting() const { return !handled_.empty() || !late_.empty(); }
    // The late numbers, ascending.
    std::vector<std::int64_t> Late() const {
        std::vector<std::int64_t> numbers;
        numbers.reserve(late_.size());
        for (const auto& entry : late_) {
            numbers.push_back(entry.first);
        }
        return numbers;
    }
    // After the late numbers were asked for: drops those whose transactions have all ended, as
    // `seen` (read before the rows) tells. True when a late number was given up although its
    // change may still come: its change is not known.
    bool Settle(clock::time_point now, std::optional<transactions> seen) {
        bool missed = false;
        for (auto it = late_.begin(); it != late_.end();) {
            const late& entry = it->second;
            const bool ended = seen && entry.nextFree && *entry.nextFree <= seen->oldestRunning;
            const bool expired = now - entry.since > lateLimit_;
            missed = missed || (expired && !ended);
            it = ended || expired ? late_.erase(it) : std::next(it);
        }
        return missed;
    }
    // Moves the horizon over the handled numbers that follow it, and over a gap older than the
    // patience, whose numbers become late tagged with `seen`. True when a gap was too large to
    // keep late: its changes are not known.
    bool Advance(clock::time_point now, std::optional<transactions> seen) {
        bool missed = false;
        for (;;) {
            while (!handled_.empty() && *handled_.begin() == horizon_ + 1) {
                horizon_ = *handled_.begin();
                handled_.erase(handled_.begin());
                gapSince_.reset();
            }
            if (handled_.empty()) {
                gapSince_.reset();
                return missed;
            }
            if (!gapSince_) {
                gapSince_ = now;
                return missed;
            }
            if (now - *gapSince_ <= patience_) {
                return missed;
            }
            missed = !keepLate(*handled_.begin() - 1, now, seen) || missed;
            horizon_ = *handled_.begin() - 1;
            gapSince_.reset();
        }
    }

  private:
    struct late {
        clock::time_point since;
        std::optional<std::int64_t> nextFree;  // none: the transactions were not known
    };

    // The numbers after the horizon up to `last` become late; false (and none of them is)
    // when they do not fit.
    bool keepLate(std::int64_t last, clock::time_point now, std::optional<transactions> seen) {
        const auto count = static_cast<std::size_t>(last - horizon_);
        if (count > lateKept_ - std::min(lateKept_, late_.size())) {
            return false;
        }
        const late entry{now, seen ? std::optional<std::int64_t>(seen->nextFree) : std::nullopt};
        for (std::int64_t number = horizon_ + 1; number <= last; ++number) {
            late_.emplace(number, entry);
        }
        return true;
    }

    clock::duration patience_;
    clock::duration lateLimit_;
    std::size_t lateKept_;
    std::int64_t horizon_ = 0;
    std::set<std::int64_t> handled_;
    std::map<std::int64_t, late> late_;
    std::optional<clock::time_point> gapSince_;
};

}  // namespace serdeHandling
