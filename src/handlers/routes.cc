#include "handlers/routes.h"

#include <memory>
#include <utility>

#include "server/middleware.h"
#include "server/router.h"
#include "server/static_files.h"

namespace orvanta::handlers {

server::RequestHandler NewServiceHandler(const Handler& handler,
                                         std::string root) {
  const Handler* h = &handler;
  auto router = std::make_shared<server::Router>();
  router->Handle("/api/verify", "POST",
                 [h](server::ResponseWriter& w, const server::Request& r) {
                   h->VerifySignature(w, r);
                 });
  router->Handle("/api/health", "GET",
                 [h](server::ResponseWriter& w, const server::Request& r) {
                   h->HealthCheck(w, r);
                 });
  router->HandlePrefix("/", server::FileServer(std::move(root)));
  auto loggedRouter = server::loggingMiddleware(
      [router = std::move(router)](server::ResponseWriter& w,
                                   const server::Request& r) {
        router->ServeHTTP(w, r);
      });
  return server::corsMiddleware(std::move(loggedRouter));
}

}  // namespace orvanta::handlers
