#ifndef ORVANTA_HTTP_BODY_READER_H_
#define ORVANTA_HTTP_BODY_READER_H_

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_dynamic_body.hpp>
// g++ 12 at -O2 with sanitizers sees boost::none in Beast's content-length
// accessor as maybe uninitialized where put() is called directly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#pragma GCC diagnostic pop
#include <cstddef>
#include <optional>
#include <string_view>

#include "http/http.h"
#include "http/read_buffer.h"

namespace orvanta::http {

// A request parser whose body, when chunked, goes to a ReadBuffer: pooled
// room taken from the budget as the chunks arrive.
using RequestParser = boost::beast::http::request_parser<
    boost::beast::http::basic_dynamic_body<ReadBuffer>>;

// BodyStatus says where a body reader stands after it looked at the bytes
// read so far. kRefused: the request budget has no room for more.
// kLineTooLong: a chunk's line (its size and extensions) is past the
// limit; kTrailerTooLarge: the trailer is.
enum class BodyStatus {
  kDone,
  kMore,
  kFailed,
  kRefused,
  kLineTooLong,
  kTrailerTooLarge
};

// LengthBodyReader reads a body of announced length (RFC 9112 section 6.2)
// where it arrives: in the connection's read buffer, right after the
// header, so the handler sees it without a copy.
class LengthBodyReader {
 public:
  explicit LengthBodyReader(size_t length) : length_(length) {}

  // Feed is kDone once the whole body is buffered, kMore before.
  BodyStatus Feed(const ReadBuffer& in) const {
    return in.size() >= length_ ? BodyStatus::kDone : BodyStatus::kMore;
  }
  // Body is the body's bytes in `in` (all of them once Feed is kDone).
  std::string_view Body(const ReadBuffer& in) const {
    return in.view().substr(0, length_);
  }
  size_t length() const { return length_; }

 private:
  size_t length_;
};

// ChunkedBodyReader reads a chunked body (RFC 9112 section 7.1) through the
// parser, which removes the framing and keeps the data in its body. A
// chunk's line and the trailer are held in the connection's buffer until
// they are whole: each must be shorter than `lineLimit` bytes (the
// header's limit), as RFC 9112 section 7.1.1 asks of chunk extensions.
class ChunkedBodyReader {
 public:
  ChunkedBodyReader(RequestParser& parser, size_t lineLimit)
      : parser_(parser), lineLimit_(lineLimit) {}

  // Feed passes the buffered bytes to the parser and consumes what it took;
  // kFailed with error() set for a broken framing or a body past the
  // parser's limit; kLineTooLong or kTrailerTooLarge past `lineLimit` (or a
  // trailer field past what the parser's fields hold). A chunk line ended
  // by a bare LF is a broken framing seen at once, not a wait for a CR that
  // never comes.
  BodyStatus Feed(ReadBuffer& in);
  // Finish is called when the stream ended before the body: kFailed with
  // "partial message".
  BodyStatus Finish();
  const boost::beast::error_code& error() const { return error_; }
  std::string_view Body() const { return parser_.get().body().view(); }

 private:
  RequestParser& parser_;
  size_t lineLimit_;
  boost::beast::error_code error_;
};

// BodyFailureFor is what the handler is told when the parser stopped the
// body with `ec`, in the parser's words.
BodyFailure BodyFailureFor(boost::beast::error_code ec);

// ReadFailureFor is what the handler is told when reading the body stopped
// with the libuv error code `status`: the end of the stream before the
// body's end in the parser's words for a body cut short, another read
// error in the system's words; none when the connection is simply gone
// (reset, closed under us), which gets no answer.
std::optional<BodyFailure> ReadFailureFor(int status);

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_BODY_READER_H_
