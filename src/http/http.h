#ifndef ORVANTA_HTTP_HTTP_H_
#define ORVANTA_HTTP_HTTP_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/header_map.h"
#include "util/result.h"

namespace orvanta::http {

class LoopContext;

// BodyFailure says why the request body could not be read in full.
struct BodyFailure {
  bool tooLarge = false;  // the body passed the 1 MiB bound
  std::string message;    // the stream's own words
};

// Request is one HTTP exchange as the handlers see it. Every view points into
// the session's buffers and stays valid until the response has been written.
struct Request {
  std::string_view method;   // as received, case kept
  std::string_view target;   // the request target exactly as on the line
  std::string path;          // the target's path, percent-escapes resolved
  std::string_view prefix;   // "http://host" of an absolute-form target
  std::string_view rawPath;  // the target's path as received
  std::string_view query;    // after "?", without it; empty when none
  bool hasQuery = false;     // a "?" was present, even with nothing after it
  const HeaderMap* headers = nullptr;
  std::string_view body;                   // the body bytes that were read
  std::optional<BodyFailure> bodyFailure;  // set when reading stopped early
  std::string peer;       // "1.2.3.4:5678", or "[::1]:5678" for IPv6
  unsigned version = 11;  // 10 or 11
  // When the request header was complete: the start of the handler's
  // clock, as if the handler read the body itself, so the access log's
  // duration covers the body's arrival. Unset, the log layer's own start.
  std::chrono::steady_clock::time_point start{};
  // The server context of the loop serving the request, where a handler
  // keeps what it keeps per loop (LoopContext::Local); null outside a loop.
  LoopContext* context = nullptr;
};

// FileSegment is a byte range of an open file, read while the response is
// sent, one chunk of at most 64 KiB at a time (the file is never read whole
// into memory).
struct FileSegment {
  std::shared_ptr<const int> fd;  // owns the descriptor; closed when dropped
  uint64_t offset = 0;
  uint64_t length = 0;
};

// ResponseWriter is the per-request object through which a handler answers.
// The status is fixed by the first WriteHeader, or by the first Write (200).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Header returns the response's header map itself.
  virtual HeaderMap& Header() = 0;

  // WriteHeader sets the status code; only the first call (or first Write)
  // counts for the client.
  virtual void WriteHeader(int code) = 0;

  // Write appends bytes to the body and returns how many were taken. For a
  // HEAD request the session sends the headers, with the length of what was
  // written, and drops the body, so handlers answer HEAD like GET.
  [[nodiscard]] virtual Result<size_t> Write(std::string_view bytes) = 0;

  // WriteFile appends a file range to the body; it is Write for bytes that
  // live in a file. The bytes are read (pread) into the writer's chunk buffer
  // as the socket takes them, not when WriteFile is called.
  [[nodiscard]] virtual Result<size_t> WriteFile(FileSegment segment) = 0;

  // OnWriteFailure registers `f`, called with the error's text if the
  // response later fails to reach the client.
  virtual void OnWriteFailure(std::function<void(const Error&)> f) = 0;
};

// RequestHandler answers one request; it returns nothing.
using RequestHandler = std::function<void(ResponseWriter&, const Request&)>;

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_HTTP_H_
