#ifndef ORVANTA_SERVER_BODY_READER_H_
#define ORVANTA_SERVER_BODY_READER_H_

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <string_view>

namespace orvanta::server {

using RequestParser =
    boost::beast::http::request_parser<boost::beast::http::string_body>;
using ReadBuffer = boost::beast::flat_buffer;

// BodyStatus says where a body reader stands after it looked at the bytes
// read so far.
enum class BodyStatus { kDone, kMore, kFailed };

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
  // missing is the number of body bytes still to come.
  size_t missing(const ReadBuffer& in) const {
    return in.size() >= length_ ? 0 : length_ - in.size();
  }
  // Body is the body's bytes in `in` (all of them once Feed is kDone).
  std::string_view Body(const ReadBuffer& in) const;
  size_t length() const { return length_; }

 private:
  size_t length_;
};

// ChunkedBodyReader reads a chunked body (RFC 9112 section 7.1) through the
// parser, which removes the framing and keeps the data in its body.
class ChunkedBodyReader {
 public:
  explicit ChunkedBodyReader(RequestParser& parser) : parser_(parser) {}

  // Feed passes the buffered bytes to the parser and consumes what it took;
  // kFailed with error() set for a broken framing or a body past the
  // parser's limit. A chunk line ended by a bare LF is a broken framing
  // seen at once, not a wait for a CR that never comes.
  BodyStatus Feed(ReadBuffer& in);
  // Finish is called when the stream ended before the body: kFailed with
  // "partial message".
  BodyStatus Finish();
  const boost::beast::error_code& error() const { return error_; }
  std::string_view Body() const { return parser_.get().body(); }

 private:
  RequestParser& parser_;
  boost::beast::error_code error_;
};

}  // namespace orvanta::server

#endif  // ORVANTA_SERVER_BODY_READER_H_
