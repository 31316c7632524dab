#ifndef ORVANTA_HANDLERS_ROUTES_H_
#define ORVANTA_HANDLERS_ROUTES_H_

#include <string>

#include "handlers/handler.h"
#include "http/http.h"

namespace orvanta::handlers {

// NewServiceHandler returns the service's one request handler: a router
// with POST /api/verify to `handler.VerifySignature`, GET /api/health to
// `handler.HealthCheck` and every other request to the static file server
// over `root`, wrapped by loggingMiddleware and that by corsMiddleware.
// `handler` must outlive what it returns.
orvanta::http::RequestHandler NewServiceHandler(const Handler& handler,
                                                std::string root);

}  // namespace orvanta::handlers

#endif  // ORVANTA_HANDLERS_ROUTES_H_
