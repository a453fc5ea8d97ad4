/*
 * Builds a metrics page as one growing string: a scrape hands a fresh Exposition to the registered
 * collectors in turn, and each appends its families and samples. Text comes out in call order, so
 * a collector calls Family before the samples it heads. The Sample overloads share begin for the
 * name and labels and differ in how they print the number.
 */
#include "platform/metrics/exposition.hpp"

#include <fmt/format.h>

#include <cmath>

namespace platform::metrics {
namespace {

// Help texts escape backslash and line feed; label values also the double quote.
std::string escape(std::string_view text, bool quote) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quote) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
    return escape(value, true);
}

std::string FormatValue(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    return fmt::format("{}", value);
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name,
                   escape(help, false), name, type);
}

// Writes the part before the value, ending in the separating space: `name ` without labels,
// `name{a="1",b="2"} ` with two. Label names go out as given; the values are escaped.
void Exposition::begin(std::string_view name, const Labels& labels) {
    text_ += name;
    if (labels.empty()) {
        text_ += ' ';
        return;
    }
    text_ += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i != 0) {
            text_ += ',';
        }
        fmt::format_to(std::back_inserter(text_), "{}=\"{}\"", labels[i].first,
                       EscapeLabelValue(labels[i].second));
    }
    text_ += "} ";
}

void Exposition::Sample(std::string_view name, const Labels& labels, double value) {
    begin(name, labels);
    text_ += FormatValue(value);
    text_ += '\n';
}

void Exposition::Sample(std::string_view name, const Labels& labels, std::uint64_t value) {
    begin(name, labels);
    fmt::format_to(std::back_inserter(text_), "{}\n", value);
}

void Exposition::Sample(std::string_view name, const Labels& labels, std::int64_t value) {
    begin(name, labels);
    fmt::format_to(std::back_inserter(text_), "{}\n", value);
}

void Exposition::HistogramSamples(std::string_view name, const Labels& labels,
                                  const Histogram::Snapshot& snapshot) {
    const std::string bucket = std::string(name) + "_bucket";
    // The copy carries the extra le label; _sum and _count below use the caller's labels without
    // it.
    Labels withBound = labels;
    withBound.emplace_back("le", "");
    for (std::size_t i = 0; i < snapshot.cumulative.size(); ++i) {
        const std::string bound =
            i < snapshot.bounds.size() ? FormatValue(snapshot.bounds[i]) : FormatValue(INFINITY);
        // Labels hold views, so the bound's text must stay alive until Sample has copied it. The
        // view left behind after an iteration is replaced before its next use.
        withBound.back().second = bound;
        Sample(bucket, withBound, snapshot.cumulative[i]);
    }
    Sample(std::string(name) + "_sum", labels, snapshot.sumSeconds);
    // The last cumulative entry is the +Inf bucket and so the total: cumulative counts 3, 5, 6
    // over two bounds give a _count of 6. The snapshot must therefore have at least one entry.
    Sample(std::string(name) + "_count", labels, snapshot.cumulative.back());
}

void Registry::Add(Collector collector) {
    std::lock_guard lock(mutex_);
    collectors_.push_back(std::move(collector));
}

std::string Registry::Scrape() const {
    Exposition out;
    // Held while the collectors run, so a collector must not call Add or Scrape on the same
    // registry: the mutex is not recursive.
    std::lock_guard lock(mutex_);
    for (const auto& collect : collectors_) {
        collect(out);
    }
    return out.Text();
}

Registry& DefaultRegistry() {
    // Never deleted, so threads still running during static destruction can keep using it.
    static Registry* const registry = new Registry();
    return *registry;
}

}  // namespace platform::metrics
