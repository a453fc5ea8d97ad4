#pragma once
// Failures of the journal's background saves, logged once per reason and interval: a disk that
// refuses every save (a full one) would otherwise get a warning per node and retry, every 200 ms,
// onto that very disk. A reason's first failure is logged at once, later ones at most once per
// interval, each line counting the failures since the last one.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace serdeHandling {

// The step and the system's reason of an error text "<step> <path>: <reason>", without the path,
// which differs from node to node.
std::string FailureReason(std::string_view error);

class failureDigest {
  public:
    using clock = std::chrono::steady_clock;

    explicit failureDigest(clock::duration interval) : interval_(interval) {}

    // Counts a failure of the reason. Returns the failures of that reason the line to log now
    // reports, this one included, or 0 when it is only counted for a later line.
    std::size_t Count(const std::string& reason, clock::time_point now);

  private:
    struct tally {
        clock::time_point logged;
        std::size_t since = 0;  // failures not reported yet
    };

    const clock::duration interval_;
    std::unordered_map<std::string, tally> reasons_;  // as many as steps times system reasons
};

}  // namespace serdeHandling
