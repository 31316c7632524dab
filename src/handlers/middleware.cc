#include "handlers/middleware.h"

#include <chrono>
#include <string>
#include <type_traits>

#include "metrics/metrics.h"
#include "util/duration.h"
#include "util/log.h"

namespace orvanta::handlers {

void responseWriter::WriteHeader(int code) {
  statusCode_ = code;
  wrapped_.WriteHeader(code);
}

namespace {

// InFlight counts a request in flight for as long as it is in scope, an
// exception that ends it included.
struct InFlight {
  InFlight() { metrics::RequestEntered(); }
  ~InFlight() { metrics::RequestLeft(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// RequestClock is when the request's header was complete (the session's
// clock), or now when no session set it.
std::chrono::steady_clock::time_point RequestClock(const http::Request& r) {
  return r.start != std::chrono::steady_clock::time_point{}
             ? r.start
             : std::chrono::steady_clock::now();
}

}  // namespace

http::RequestHandler corsMiddleware(http::RequestHandler next) {
  return [next = std::move(next)](http::ResponseWriter& w,
                                  const http::Request& r) {
    const InFlight inFlight;
    http::HeaderMap& h = w.Header();
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    if (r.method == "OPTIONS") {
      const auto start = RequestClock(r);
      metrics::CountRequest(metrics::Route::kPreflight, 200);
      w.WriteHeader(200);
      metrics::ObserveDuration(
          metrics::Route::kPreflight,
          std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::steady_clock::now() - start));
      return;
    }
    next(w, r);
  };
}

namespace {

// logAnswer counts one answer and writes its access-log line.
void logAnswer(const http::Request& r,
               std::chrono::steady_clock::time_point start,
               metrics::Route route, int64_t code) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  metrics::CountRequest(
      route, code >= 100 && code <= 599 ? static_cast<int>(code) : 0);
  metrics::ObserveDuration(route, ns);
  // One line buffer per thread, reused: the access log costs no
  // allocation per request.
  thread_local std::string line;
  line.clear();
  line.append(r.method).append(" ").append(r.target).append(" ").append(r.peer);
  line.append(" ").append(std::to_string(code)).append(" ");
  line.append(FormatDuration(ns));
  Log(line);
}

}  // namespace

http::RequestHandler loggingMiddleware(http::RequestHandler next) {
  return [next = std::move(next)](http::ResponseWriter& w,
                                  const http::Request& r) {
    // The clock starts with the request header (the session's), so a slow
    // body counts as time the handler took to read it.
    const auto start = RequestClock(r);
    responseWriter wrapped(w);
    // The route that takes the request says so (metrics::NoteRoute);
    // anything else is the file server's.
    metrics::NoteRoute(metrics::Route::kFiles);
    next(wrapped, r);
    const metrics::Route route = metrics::TakeRoute();
    if (http::Deferral* later = wrapped.deferred(); later != nullptr) {
      // Decided later: the line and the counts come with the answer.
      auto hook = [start, route](const http::Request& r, int status) {
        logAnswer(r, start, route, status);
      };
      // Small and trivially copied: std::function holds it in place, with
      // no allocation.
      static_assert(sizeof(hook) <= 16 &&
                    std::is_trivially_copyable_v<decltype(hook)>);
      later->OnFinish(std::move(hook));
      return;
    }
    logAnswer(r, start, route, wrapped.statusCode());
  };
}

}  // namespace orvanta::handlers
