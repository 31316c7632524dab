#include "http/body_reader.h"

#include <uv.h>

#include <boost/beast/http/error.hpp>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvanta::http {

namespace http = boost::beast::http;

namespace {

// HasBareLf is true when `pending`, the start of a chunk line or trailer
// the parser is waiting to see ended, holds a LF without its CR.
bool HasBareLf(std::string_view pending) {
  for (size_t i = pending.find('\n'); i != std::string_view::npos;
       i = pending.find('\n', i + 1)) {
    if (i == 0 || pending[i - 1] != '\r') {
      return true;
    }
  }
  return false;
}

// InTrailer is true when `pending`, what the parser left of a chunked body,
// is the last chunk's line and a trailer not ended yet: the parser takes a
// chunk's line as soon as it is whole, but holds the last one until the
// trailer's end. A line still open may follow the CRLF of the chunk before.
bool InTrailer(std::string_view pending) {
  if (pending.starts_with("\r\n")) {
    pending.remove_prefix(2);
  }
  return pending.find("\r\n") != std::string_view::npos;
}

}  // namespace

BodyStatus ChunkedBodyReader::Feed(ReadBuffer& in) {
  while (in.size() > 0) {
    error_ = {};
    size_t used = 0;
    try {
      used = parser_.put(in.data(), error_);
    } catch (const std::length_error&) {
      // A trailer field longer than the parser's fields can hold.
      return BodyStatus::kTrailerTooLarge;
    }
    in.consume(used);
    if (error_ == http::error::need_more) {
      error_ = {};
      // The parser takes chunk data as it comes, so what it leaves is a
      // line it has not seen the end of.
      const auto rest = in.data();
      if (HasBareLf(std::string_view(static_cast<const char*>(rest.data()),
                                     rest.size()))) {
        error_ = http::error::bad_chunk;
        return BodyStatus::kFailed;
      }
      // The buffer grows past the limit only once it is full of a line.
      if (rest.size() >= lineLimit_) {
        return InTrailer(std::string_view(static_cast<const char*>(rest.data()),
                                          rest.size()))
                   ? BodyStatus::kTrailerTooLarge
                   : BodyStatus::kLineTooLong;
      }
      return BodyStatus::kMore;
    }
    if (error_) {
      return error_ == http::error::buffer_overflow &&
                     parser_.get().body().refused()
                 ? BodyStatus::kRefused
                 : BodyStatus::kFailed;
    }
    if (parser_.is_done()) {
      return BodyStatus::kDone;
    }
    if (used == 0) {
      return BodyStatus::kMore;
    }
  }
  return parser_.is_done() ? BodyStatus::kDone : BodyStatus::kMore;
}

BodyStatus ChunkedBodyReader::Finish() {
  error_ = {};
  parser_.put_eof(error_);
  if (!error_) {
    error_ = http::error::partial_message;
  }
  return BodyStatus::kFailed;
}

BodyFailure BodyFailureFor(boost::beast::error_code ec) {
  if (ec == http::error::body_limit) {
    return BodyFailure{true, "http: request body too large"};
  }
  // A broken chunked coding: the handler still answers, with what was read
  // and why the rest was not.
  return BodyFailure{false, ec.message()};
}

std::optional<BodyFailure> ReadFailureFor(int status) {
  if (status == UV_EOF) {
    // The end of the stream before the body's end, in the words the parser
    // uses for a chunked body cut short.
    return BodyFailure{
        false, http::make_error_code(http::error::partial_message).message()};
  }
  if (status == UV_ECONNRESET || status == UV_ECANCELED || status == UV_EBADF) {
    return std::nullopt;
  }
  return BodyFailure{false, std::system_category().message(-status)};
}

}  // namespace orvanta::http
