#include "server/middleware.h"

#include <chrono>
#include <string>

#include "server/duration.h"
#include "server/log.h"

namespace orvanta::server {

void responseWriter::WriteHeader(int code) {
  statusCode_ = code;
  wrapped_.WriteHeader(code);
}

RequestHandler corsMiddleware(RequestHandler next) {
  return [next = std::move(next)](ResponseWriter& w, const Request& r) {
    HeaderMap& h = w.Header();
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    if (r.method == "OPTIONS") {
      w.WriteHeader(200);
      return;
    }
    next(w, r);
  };
}

RequestHandler loggingMiddleware(RequestHandler next) {
  return [next = std::move(next)](ResponseWriter& w, const Request& r) {
    // The clock starts with the request header (the session's), so a slow
    // body counts as time the handler took to read it.
    const auto start = r.start != std::chrono::steady_clock::time_point{}
                           ? r.start
                           : std::chrono::steady_clock::now();
    responseWriter wrapped(w);
    next(wrapped, r);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // One line buffer per thread, reused: the access log costs no
    // allocation per request.
    thread_local std::string line;
    line.clear();
    line.append(r.method).append(" ").append(r.target).append(" ").append(
        r.peer);
    line.append(" ").append(std::to_string(wrapped.statusCode())).append(" ");
    line.append(FormatDuration(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    Log(line);
  };
}

}  // namespace orvanta::server
