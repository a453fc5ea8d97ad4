/*
 * Pins the exact text that Exposition builds, comparing whole outputs so that line order, escaping
 * and spacing are checked together. Family adds the HELP and TYPE lines, Sample and
 * HistogramSamples add value lines below them, and Text returns what has gathered so far.
 * FormatValue and Registry are tested on their own.
 */
#include "platform/metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace std::chrono_literals;
namespace metrics = platform::metrics;

TEST(Exposition, FamiliesAndSamplesInTheTextFormat) {
    metrics::Exposition out;
    // The raw backslash and newline must come out escaped, or the help text would spill onto a
    // second line. Label values have their quotes escaped as well.
    out.Family("app_requests_total", "counter", "Requests \\ by\nroute.");
    out.Sample("app_requests_total", {{"route", "/a\"b\\c\nd"}, {"status", "200"}},
               std::uint64_t{3});
    out.Family("app_in_flight", "gauge", "In flight.");
    out.Sample("app_in_flight", {}, std::int64_t{-1});
    // No Family call precedes this sample, so it appears without HELP and TYPE lines.
    out.Sample("app_ratio", {}, 0.25);
    EXPECT_EQ(out.Text(),
              "# HELP app_requests_total Requests \\\\ by\\nroute.\n"
              "# TYPE app_requests_total counter\n"
              "app_requests_total{route=\"/a\\\"b\\\\c\\nd\",status=\"200\"} 3\n"
              "# HELP app_in_flight In flight.\n"
              "# TYPE app_in_flight gauge\n"
              "app_in_flight -1\n"
              "app_ratio 0.25\n");
}

TEST(Exposition, HistogramBucketsSumAndCount) {
    // Bounds are in seconds. 2ms fits under 0.005 and 3s exceeds both bounds, so the running
    // counts are 1, 1 and 2, and the sum is 0.002 + 3 = 3.002.
    metrics::Histogram histogram({0.005, 1});
    histogram.Observe(2ms);
    histogram.Observe(3s);
    metrics::Exposition out;
    out.HistogramSamples("app_seconds", {{"route", "/r"}}, histogram.Read());
    EXPECT_EQ(out.Text(),
              "app_seconds_bucket{route=\"/r\",le=\"0.005\"} 1\n"
              "app_seconds_bucket{route=\"/r\",le=\"1\"} 1\n"
              "app_seconds_bucket{route=\"/r\",le=\"+Inf\"} 2\n"
              "app_seconds_sum{route=\"/r\"} 3.002\n"
              "app_seconds_count{route=\"/r\"} 2\n");
}

TEST(Exposition, ValuesReadBackAsTheSameDouble) {
    const std::pair<double, const char*> cases[] = {
        {0, "0"},
        {1, "1"},
        {0.1, "0.1"},
        {1e-05, "1e-05"},
        {2.5e21, "2.5e+21"},
        {INFINITY, "+Inf"},
        {-INFINITY, "-Inf"},
        {NAN, "NaN"},
    };
    for (const auto& [value, text] : cases) {
        // Comparing text lets the NaN row be checked like the others, since NaN is not equal to
        // itself.
        EXPECT_EQ(metrics::FormatValue(value), text) << value;
    }
}

TEST(Registry, ScrapesCollectorsInTheOrderAdded) {
    metrics::Registry registry;
    registry.Add([](metrics::Exposition& out) { out.Sample("first", {}, std::uint64_t{1}); });
    registry.Add([](metrics::Exposition& out) { out.Sample("second", {}, std::uint64_t{2}); });
    EXPECT_EQ(registry.Scrape(), "first 1\nsecond 2\n");
}

}  // namespace
