/*
 * Builds the metrics port's handler, a lambda without captures, so it keeps no state between
 * requests.
 */
#include "metrics/endpoint.h"

#include <string>

#include "http/content_types.h"
#include "metrics/metrics.h"

namespace orvanta::metrics {

http::RequestHandler NewMetricsHandler() {
  return [](http::ResponseWriter& w, const http::Request& r) {
    // A POST to /metrics gets the same 404 as an unknown path, not a 405.
    if (r.path != "/metrics" || (r.method != "GET" && r.method != "HEAD")) {
      w.Header().Set("Content-Type", http::kPlainTextUtf8);
      w.Header().Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
      return;
    }
    // Rendered anew for each scrape, with nothing cached here.
    const std::string text = Render();
    w.Header().Set("Content-Type", kExpositionType);
    w.WriteHeader(200);
    (void)w.Write(text);
  };
}

}  // namespace orvanta::metrics
