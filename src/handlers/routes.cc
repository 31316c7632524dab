/*
 * Chains the handlers: a request passes the CORS step, logging and the router, in that order,
 * before a route runs.
 */
#include "handlers/routes.h"

#include <memory>
#include <utility>

#include "files/static_files.h"
#include "handlers/middleware.h"
#include "handlers/router.h"

namespace orvanta::handlers {

orvanta::http::RequestHandler NewServiceHandler(const Handler& handler,
                                                std::string root) {
  const Handler* h = &handler;
  // Ends up owned by the logged lambda below, so it lives as long as the returned handler.
  auto router = std::make_shared<handlers::Router>();
  router->Handle(
      "/api/verify", "POST",
      [h](orvanta::http::ResponseWriter& w, const orvanta::http::Request& r) {
        h->VerifySignature(w, r);
      });
  router->Handle(
      "/api/health", "GET",
      [h](orvanta::http::ResponseWriter& w, const orvanta::http::Request& r) {
        h->HealthCheck(w, r);
      });
  // Must be registered last: the first match wins, and "/" would take both API paths.
  router->HandlePrefix("/", orvanta::files::FileServer(std::move(root)));
  auto loggedRouter = handlers::loggingMiddleware(
      [router = std::move(router)](orvanta::http::ResponseWriter& w,
                                   const orvanta::http::Request& r) {
        router->ServeHTTP(w, r);
      });
  // Outermost, so a pre-flight is answered without an access-log line.
  return handlers::corsMiddleware(std::move(loggedRouter));
}

}  // namespace orvanta::handlers
