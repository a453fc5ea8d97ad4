/*
 * Cuts error texts down to path-free reasons and tallies failures per reason without a lock, so
 * concurrent Count calls need outside serialization.
 */
#include "tessaran_utils/serdeHandling/failureDigest.hpp"

namespace serdeHandling {

std::string FailureReason(std::string_view error) {
    const std::size_t stepEnd = error.find(' ');
    // Searched from the end because the path may itself contain a colon and blank.
    const std::size_t reason = error.rfind(": ");
    if (stepEnd == std::string_view::npos || reason == std::string_view::npos || reason < stepEnd) {
        return std::string(error);
    }
    return std::string(error.substr(0, stepEnd)) + std::string(error.substr(reason));
}

std::size_t failureDigest::Count(const std::string& reason, clock::time_point now) {
    const auto [entry, first] = reasons_.try_emplace(reason);
    tally& counted = entry->second;
    ++counted.since;
    if (!first && now - counted.logged < interval_) {
        return 0;
    }
    // Moves only when a line is due, so steady failures cannot postpone the next one.
    counted.logged = now;
    const std::size_t reported = counted.since;
    counted.since = 0;
    return reported;
}

}  // namespace serdeHandling
