#ifndef ORVANTA_METRICS_ENDPOINT_H_
#define ORVANTA_METRICS_ENDPOINT_H_

// The handler of the metrics listener.

#include "http/http.h"

namespace orvanta::metrics {

// kExpositionType is the Content-Type of the text exposition format.
inline constexpr std::string_view kExpositionType =
    "text/plain; version=0.0.4; charset=utf-8";

// NewMetricsHandler returns the handler of the metrics port: GET (or HEAD)
// of /metrics answers 200 with Render()'s text; any other request 404 with
// "404 page not found\n". It logs nothing and counts nothing, so a scrape
// leaves no trace of its own.
http::RequestHandler NewMetricsHandler();

}  // namespace orvanta::metrics

#endif  // ORVANTA_METRICS_ENDPOINT_H_
