/*
 * Sends a scrape of the default metrics registry, with the content type of that format set before
 * the body.
 */
#include "platform/metrics/exposition.hpp"
#include "tessaran_utils/HttpHandlers/finalHandlers/finalHandlers.hpp"

namespace finalHandlers {

void MetricsFinalHandler(platform::http::ResponseWriter& writer, const platform::http::Request&) {
    writer.Header().Set("Content-Type", platform::metrics::kContentType);
    writer.Write(platform::metrics::DefaultRegistry().Scrape());
}

}  // namespace finalHandlers
