#pragma once
// What the key store holds and how its saves went, for the metrics route. The save figures are
// counted on every save, without a lock; the totals are walked on demand.
#include <cstdint>

#include "platform/metrics/metrics.hpp"

namespace bTreeHandling {

struct SaveMetrics {
    platform::metrics::Counter saves;
    platform::metrics::Counter failures;
    platform::metrics::Histogram duration;
};

SaveMetrics& ProcessSaveMetrics();

struct StoreTotals {
    std::uint64_t nodes = 0;
    std::uint64_t revisions = 0;
    std::uint64_t contentBytes = 0;  // canonical content of every revision held
};

}  // namespace bTreeHandling
