#include "handlers/router.h"

#include "http/target.h"

namespace orvanta::handlers {

void Router::Handle(std::string path, std::string method,
                    http::RequestHandler handler) {
  routes_.push_back(
      Route{std::move(path), false, std::move(method), std::move(handler)});
}

void Router::HandlePrefix(std::string prefix, http::RequestHandler handler) {
  routes_.push_back(Route{std::move(prefix), true, "", std::move(handler)});
}

std::string RedirectLocation(const http::Request& r, std::string_view cleaned) {
  std::string location(r.prefix);
  location += http::EscapePath(cleaned);
  // A "?" with nothing after it is kept: the cleaned target differs from the
  // request's only in its path. The file server's own redirects drop a bare
  // "?" (static_files.cc); both are as intended, so they stay two functions.
  if (r.hasQuery) {
    location += '?';
    location.append(r.query);
  }
  return location;
}

void Router::ServeHTTP(http::ResponseWriter& w, const http::Request& r) const {
  if (!http::IsCleanPath(r.path)) {
    const std::string cleaned = http::CleanPath(r.path);
    if (cleaned != r.path) {
      w.Header().Set("Location", RedirectLocation(r, cleaned));
      w.WriteHeader(301);
      return;
    }
  }
  // A route whose path matches but whose method does not is passed over:
  // a later route (the prefix route) takes the request, so there is no 405.
  for (const Route& route : routes_) {
    const bool pathMatches =
        route.prefix ? r.path.starts_with(route.path) : r.path == route.path;
    if (!pathMatches) {
      continue;
    }
    if (!route.method.empty() && route.method != r.method) {
      continue;
    }
    route.handler(w, r);
    return;
  }
}

}  // namespace orvanta::handlers
