#ifndef ORVANTA_HANDLERS_ROUTER_H_
#define ORVANTA_HANDLERS_ROUTER_H_

#include <string>
#include <vector>

#include "http/http.h"

namespace orvanta::handlers {

// Router dispatches a request to the first matching route, in registration
// order, after cleaning its path. It has no answer of its own for unmatched
// requests or method mismatches: register a prefix route last. Built before
// the server starts and read-only afterwards.
class Router {
 public:
  // Handle registers `handler` for the decoded path equal to `path` and the
  // method equal to `method` (both byte for byte).
  void Handle(std::string path, std::string method,
              http::RequestHandler handler);

  // HandlePrefix registers `handler` for every decoded path that begins
  // with `prefix`, whatever the method.
  void HandlePrefix(std::string prefix, http::RequestHandler handler);

  // ServeHTTP answers a path that is not clean with 301 to the cleaned path
  // (query carried over), and otherwise runs the first matching route.
  // A request that no route takes gets no answer here.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const;

 private:
  struct Route {
    std::string path;
    bool prefix = false;
    std::string method;  // empty: any method
    http::RequestHandler handler;
  };
  std::vector<Route> routes_;
};

// RedirectLocation returns the Location for a request whose path cleans to
// `cleaned`: the request's scheme and authority when it had them, the
// cleaned path escaped for a URL, and "?" with the query when there was one.
std::string RedirectLocation(const http::Request& r, std::string_view cleaned);

}  // namespace orvanta::handlers

#endif  // ORVANTA_HANDLERS_ROUTER_H_
