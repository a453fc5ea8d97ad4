#pragma once
// The Prometheus text exposition format, version 0.0.4, and the process-wide registry of the
// collectors that write into it. Collectors are added at start-up; a scrape takes the
// registry's lock, the request path never does.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/metrics/metrics.hpp"

namespace platform::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4";

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

class Exposition {
  public:
    // "# HELP" and "# TYPE" of a family; type is counter, gauge or histogram.
    void Family(std::string_view name, std::string_view type, std::string_view help);
    void Sample(std::string_view name, const Labels& labels, double value);
    void Sample(std::string_view name, const Labels& labels, std::uint64_t value);
    void Sample(std::string_view name, const Labels& labels, std::int64_t value);
    // The _bucket, _sum and _count samples of a histogram.
    void HistogramSamples(std::string_view name, const Labels& labels,
                          const Histogram::Snapshot& snapshot);

    const std::string& Text() const { return text_; }

  private:
    void begin(std::string_view name, const Labels& labels);

    std::string text_;
};

// A label value or help text with backslash, double quote (label values only) and line feed
// escaped.
std::string EscapeLabelValue(std::string_view value);
// Shortest text that reads back as the same double; +Inf, -Inf and NaN as Prometheus writes
// them.
std::string FormatValue(double value);

class Registry {
  public:
    using Collector = std::function<void(Exposition&)>;
    void Add(Collector collector);
    // Every collector in the order added.
    std::string Scrape() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Collector> collectors_;
};

Registry& DefaultRegistry();

}  // namespace platform::metrics
