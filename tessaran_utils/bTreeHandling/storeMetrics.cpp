/*
 * Hands out one process-wide SaveMetrics, never destroyed, so saves during exit can still count.
 */
#include "tessaran_utils/bTreeHandling/storeMetrics.hpp"

namespace bTreeHandling {

SaveMetrics& ProcessSaveMetrics() {
    static SaveMetrics* const metrics = new SaveMetrics();
    return *metrics;
}

}  // namespace bTreeHandling
