/*
 * Feeds the metrics route with figures about connections, the store, node saves, log output and
 * the process. registerCollectors hands the collect functions to the default registry; each of
 * them, when run, declares a family with its type and help text and then writes the samples under
 * the same name. The figures are read from their owners at that moment, and only the process start
 * time is kept here. Request figures take another path: countedRoute wraps a route's handler so
 * that it counts into ProcessRequestMetrics, and the registered lambda collects from there.
 */
#include "tessaran/stage0_metrics.hpp"

#include <chrono>
#include <string_view>

#include "platform/logging/logging.hpp"
#include "platform/metrics/exposition.hpp"
#include "tessaran/stage0_ext1.hpp"
#include "tessaran/stage0_ext3.hpp"
#include "tessaran_utils/HttpHandlers/middlewareFunctions/requestMetrics.hpp"
#include "tessaran_utils/bTreeHandling/btree.hpp"
#include "tessaran_utils/bTreeHandling/storeMetrics.hpp"
#include "versionInfo/versionInfo.hpp"

namespace stage0_metrics {
namespace {

using platform::metrics::Exposition;

// Taken while the process starts, before main.
const double processStartSeconds =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

void collectConnections(Exposition& out) {
    out.Family("tessaran_http_open_connections", "gauge", "Connections accepted and not closed.");
    // The server pointer is empty until the front end is set up, so a collection before that
    // reports 0 instead of dereferencing null.
    const auto& server = stage0_ext3::httpFrontend.server;
    out.Sample("tessaran_http_open_connections", {},
               static_cast<std::uint64_t>(server ? server->OpenConnections() : 0));
}

void collectStore(Exposition& out) {
    // One Totals call feeds all three gauges, so they come from the same reading.
    const bTreeHandling::StoreTotals totals = bTreeHandling::binTree.Totals();
    out.Family("tessaran_store_nodes", "gauge", "Nodes in the tree, cleared ones included.");
    out.Sample("tessaran_store_nodes", {}, totals.nodes);
    out.Family("tessaran_store_revisions", "gauge", "Revisions held.");
    out.Sample("tessaran_store_revisions", {}, totals.revisions);
    out.Family("tessaran_store_content_bytes", "gauge",
               "Bytes of the canonical content of every revision held.");
    out.Sample("tessaran_store_content_bytes", {}, totals.contentBytes);
}

void collectSaves(Exposition& out) {
    const bTreeHandling::SaveMetrics& saves = bTreeHandling::ProcessSaveMetrics();
    // A failed save counts in both counters: with 10 saves and 2 failures, 8 succeeded.
    out.Family("tessaran_store_saves_total", "counter", "Node saves, failed ones included.");
    out.Sample("tessaran_store_saves_total", {}, saves.saves.Value());
    out.Family("tessaran_store_save_failures_total", "counter", "Node saves that failed.");
    out.Sample("tessaran_store_save_failures_total", {}, saves.failures.Value());
    out.Family("tessaran_store_save_duration_seconds", "histogram", "Duration of node saves.");
    out.HistogramSamples("tessaran_store_save_duration_seconds", {}, saves.duration.Read());
}

void collectLog(Exposition& out) {
    using platform::logging::Level;
    // This table decides which levels are exported and how they are labelled; a level added to the
    // logger shows up only after it gets a row here.
    constexpr std::pair<Level, std::string_view> kLevels[] = {{Level::Debug, "debug"},
                                                              {Level::Info, "info"},
                                                              {Level::Warning, "warning"},
                                                              {Level::Error, "error"},
                                                              {Level::Fatal, "fatal"}};
    // The family is declared once, ahead of the loop, because the text format allows one type line
    // per metric name; the samples differ only by label.
    out.Family("tessaran_log_entries_total", "counter",
               "Log entries written by level; entries below log_level are not counted.");
    for (const auto& [level, name] : kLevels) {
        out.Sample("tessaran_log_entries_total", {{"level", name}},
                   platform::logging::EntriesLogged(level));
    }
}

void collectProcess(Exposition& out) {
    const stage0_ext1::loadReport& load = stage0_ext1::lastLoad();
    out.Family("tessaran_startup_load_seconds", "gauge", "Time the start-up load took.");
    out.Sample("tessaran_startup_load_seconds", {}, load.seconds);
    out.Family("tessaran_startup_nodes_loaded", "gauge", "Nodes the start-up load read.");
    out.Sample("tessaran_startup_nodes_loaded", {}, load.nodes);
    out.Family("process_start_time_seconds", "gauge", "Start time of the process since the epoch.");
    out.Sample("process_start_time_seconds", {}, processStartSeconds);
    out.Family("tessaran_build_info", "gauge", "The version record; the value is always 1.");
    // Every field of the version record becomes a label of one single sample; the information sits
    // in the labels, so the value carries none.
    platform::metrics::Labels labels;
    for (const auto& [key, value] : versionInfo::RecordFields()) {
        labels.emplace_back(key, value);
    }
    out.Sample("tessaran_build_info", labels, std::uint64_t{1});
}

}  // namespace

void registerCollectors() {
    auto& registry = platform::metrics::DefaultRegistry();
    registry.Add(
        [](Exposition& out) { middlewareFunctions::ProcessRequestMetrics().Collect(out); });
    registry.Add(collectConnections);
    registry.Add(collectStore);
    registry.Add(collectSaves);
    registry.Add(collectLog);
    registry.Add(collectProcess);
}

platform::http::Handler countedRoute(const std::string& path, platform::http::Handler handler) {
    // The route's entry is obtained once, while wrapping, and not anew for each request.
    auto& route = middlewareFunctions::ProcessRequestMetrics().AddRoute(path);
    return middlewareFunctions::MWareMetrics(route)(std::move(handler));
}

}  // namespace stage0_metrics
