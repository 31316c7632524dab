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

class ResponseWriter;

// Deferral is an answer decided after its handler returns. A handler that
// hands its request to work the loop does later in its turn takes the
// deferral from ResponseWriter::Defer, gives it a Holder with Hold, and
// returns; the work later calls Finish, once, with what writes the answer,
// and the session sends it. Meanwhile the session reads nothing more, so a
// connection's answers keep its requests' order, and its request (every
// view of it) stays valid. A session that closes first (a time-out, the
// loop's teardown) calls the holder's Drop instead: the deferral is then
// never touched again. All on the loop's thread.
class Deferral {
 public:
  // Holder is what holds a deferral for the work that finishes it.
  class Holder {
   public:
    // Drop says the session has closed: the work is to be dropped and its
    // deferral forgotten. It must not throw.
    virtual void Drop() noexcept = 0;

   protected:
    ~Holder() = default;
  };
  // FinishHook is run when the answer has been written, before it is
  // sent, with the request and the status the client gets.
  using FinishHook = std::function<void(const Request& r, int status)>;
  // Answer writes the late answer to `w`, as a handler would.
  using Answer = std::function<void(ResponseWriter& w)>;

  // Hold makes the request's answer wait for Finish; `holder` is told
  // should the session close first.
  virtual void Hold(Holder& holder) = 0;
  // waiting tells whether Hold was called and Finish or Drop has not come.
  virtual bool waiting() const = 0;
  // OnFinish adds `hook`, run by Finish in the order the hooks were added
  // (the layers around the handler: the access log's line).
  virtual void OnFinish(FinishHook hook) = 0;
  // Finish runs `answer` on the request's writer, then the hooks, then
  // sends the answer, behind the session's exception barrier (what throws
  // ends that session). Called after the handler has returned, while
  // waiting.
  virtual void Finish(const Answer& answer) = 0;

 protected:
  ~Deferral() = default;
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

  // Defer returns the request's Deferral, through which the answer may be
  // decided after the handler returns, or null where it may not (a writer
  // outside a session): the handler then answers before it returns.
  virtual Deferral* Defer() { return nullptr; }
};

// RequestHandler answers one request; it returns nothing.
using RequestHandler = std::function<void(ResponseWriter&, const Request&)>;

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_HTTP_H_
