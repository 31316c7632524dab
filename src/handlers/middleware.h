#ifndef ORVANTA_HANDLERS_MIDDLEWARE_H_
#define ORVANTA_HANDLERS_MIDDLEWARE_H_

#include <cstdint>

#include "http/http.h"

namespace orvanta::handlers {

// responseWriter wraps a ResponseWriter and records the last status code a
// handler set, for the access log. Header, Write and WriteHeader pass
// through; WriteFile and OnWriteFailure are Write's own capability (bytes
// that live in a file, and the report that they did not arrive) and pass
// through as well, as does Defer, whose answer is recorded. It does not
// own the wrapped writer.
class responseWriter : public http::ResponseWriter {
 public:
  explicit responseWriter(http::ResponseWriter& wrapped) : wrapped_(wrapped) {}

  http::HeaderMap& Header() override { return wrapped_.Header(); }
  // WriteHeader records `code`, then passes it on; the client still gets
  // the first code set.
  void WriteHeader(int code) override;
  [[nodiscard]] Result<size_t> Write(std::string_view bytes) override {
    return wrapped_.Write(bytes);
  }
  [[nodiscard]] Result<size_t> WriteFile(http::FileSegment segment) override {
    return wrapped_.WriteFile(std::move(segment));
  }
  void OnWriteFailure(std::function<void(const Error&)> f) override {
    wrapped_.OnWriteFailure(std::move(f));
  }
  http::Deferral* Defer() override {
    deferral_ = wrapped_.Defer();
    return deferral_;
  }

  int64_t statusCode() const { return statusCode_; }
  // deferred is the handler's deferral when it left its answer waiting,
  // else null.
  http::Deferral* deferred() const {
    return deferral_ != nullptr && deferral_->waiting() ? deferral_ : nullptr;
  }

 private:
  http::ResponseWriter& wrapped_;
  int64_t statusCode_ = 200;
  http::Deferral* deferral_ = nullptr;  // what Defer returned
};

// corsMiddleware returns a handler that sets the three CORS headers
// (replacing any value) and then answers a pre-flight (method exactly
// "OPTIONS") with 200 and no body itself, or calls `next`.
http::RequestHandler corsMiddleware(http::RequestHandler next);

// loggingMiddleware returns a handler that calls `next` through a
// responseWriter and then logs "<method> <target> <peer> <status>
// <elapsed>", the elapsed time read from a monotonic clock from the
// request's start (the end of its header) or, without one, from its own
// call, and counts the answer and its time in the metrics. An answer that
// `next` deferred is logged and counted when it is finished, with the
// status the client gets; one whose session closed first, never.
http::RequestHandler loggingMiddleware(http::RequestHandler next);

}  // namespace orvanta::handlers

#endif  // ORVANTA_HANDLERS_MIDDLEWARE_H_
