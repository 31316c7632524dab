#include "http/body_reader.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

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

}  // namespace

BodyStatus ChunkedBodyReader::Feed(ReadBuffer& in) {
  while (in.size() > 0) {
    error_ = {};
    const size_t used = parser_.put(in.data(), error_);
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

std::optional<BodyFailure> BodyFailureFor(boost::beast::error_code ec) {
  namespace net = boost::asio;
  if (ec == http::error::body_limit) {
    return BodyFailure{true, "http: request body too large"};
  }
  if (ec == net::error::eof) {
    // The end of the stream before the body's end, in the words the parser
    // uses for a chunked body cut short.
    return BodyFailure{
        false, http::make_error_code(http::error::partial_message).message()};
  }
  if (ec == net::error::connection_reset ||
      ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
    return std::nullopt;
  }
  // A broken chunked coding or another read error: the handler still
  // answers, with what was read and why the rest was not.
  return BodyFailure{false, ec.message()};
}

}  // namespace orvanta::http
