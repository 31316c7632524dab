#ifndef ORVANTA_HTTP_REQUEST_READER_H_
#define ORVANTA_HTTP_REQUEST_READER_H_

#include <boost/beast/core/error.hpp>
#include <optional>
#include <string_view>

#include "http/body_reader.h"
#include "http/framing.h"
#include "http/http.h"
#include "http/read_buffer.h"
#include "http/session_options.h"

namespace orvanta::http {

// RequestReader reads one request after another out of a connection's
// read buffer: the header, with what RFC 9112 tolerates before and in its
// request line and the framing checks, then the body by length or chunked.
// It does no I/O: the session reads bytes into the buffer and asks it what
// comes next.
class RequestReader {
 public:
  enum class Step {
    kMore,     // more bytes are needed
    kHeader,   // the header is complete (ReadHeader)
    kBody,     // the request is complete, or failed(): for the handler
    kRefused,  // refusal() is the HTTP layer's answer
  };

  RequestReader(ReadBuffer& in, BlockPool& pool, RequestBudget& budget,
                const SessionOptions& opts)
      : in_(in), pool_(pool), budget_(budget), opts_(opts) {}

  // ReadHeader starts a request if none is under way and reads its header.
  Step ReadHeader();
  // StartBody follows a complete header: kBody when there is nothing to
  // read (no body, or one announced past the limit), kMore otherwise.
  Step StartBody();
  // ReadBody reads what the buffer holds of the body.
  Step ReadBody();
  // ReadFailed says what reading the body stopping with `status` (a libuv
  // error code: UV_EOF at the peer's end) means for the handler
  // (`timedOut`: the read time-out stopped it): kBody with failed() set, or
  // nothing when the connection is gone and gets no answer.
  std::optional<Step> ReadFailed(int status, bool timedOut);
  // Finish ends the request: its bytes leave the buffer.
  void Finish();
  // Drop ends the request where it stands (refused, or its connection
  // ended): the parser and its chunked body buffer go, with their room;
  // the connection's buffer is left as it is.
  void Drop();

  // bound is how large the buffer may grow for what is read now.
  size_t bound() const;
  // need is what the request will hold in all, once StartBody has run: the
  // header's bytes plus the announced body; unknown ({}) for a chunked
  // body.
  RequestNeed need() const;
  // heldBytes is the budget's room the request's buffers hold: the
  // connection's buffer and, for a chunked body, the parser's.
  size_t heldBytes() const;
  bool expectsContinue() const;
  const RequestParser::value_type& message() const { return parser_->get(); }
  std::string_view body() const;
  const Refusal& refusal() const { return refusal_; }
  std::optional<BodyFailure>& failed() { return failure_; }

 private:
  Step Refuse(Refusal r) {
    refusal_ = r;
    return Step::kRefused;
  }
  Step BodyStep(BodyStatus status);

  ReadBuffer& in_;
  BlockPool& pool_;
  RequestBudget& budget_;
  const SessionOptions& opts_;
  std::optional<RequestParser> parser_;
  std::optional<LengthBodyReader> byLength_;
  std::optional<ChunkedBodyReader> chunked_;
  size_t emptyLines_ = 0;   // ignored before this request's line
  size_t headerBytes_ = 0;  // the parser took for the header
  bool lineSeen_ = false;   // its first byte has come
  bool versionSeen_ = false;
  Refusal refusal_;
  std::optional<BodyFailure> failure_;
};

// The refusal when the request budget has no room for a request's bytes;
// the client may try again in a second.
inline constexpr Refusal kUnavailable{503, "503 Service Unavailable",
                                      "Retry-After: 1\r\n"};

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_REQUEST_READER_H_
