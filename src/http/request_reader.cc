/*
 * Moves one request at a time through a fixed order of steps: ReadHeader until it gives kHeader,
 * StartBody once, ReadBody while kMore comes back, and Finish or Drop at the end. The parser and
 * at most one of two body readers hold the state between calls. A refusal is answered by the HTTP
 * layer, while a body failure is stored and handed on as kBody.
 */
#include "http/request_reader.h"

#include <uv.h>

#include <boost/beast/http/error.hpp>
#include <string>

#include "util/ascii.h"

namespace orvanta::http {

namespace {

namespace http = boost::beast::http;

// What a handler is told when the read time-out cut the body short.
constexpr std::string_view kTimedOut = "The socket was closed due to a timeout";
constexpr Refusal kFieldsTooLarge{431, "431 Request Header Fields Too Large"};
// Empty lines ignored before one request line; more are refused, so they
// are no way to hold a connection open.
constexpr size_t kMaxEmptyLines = 8;

}  // namespace

RequestReader::Step RequestReader::ReadHeader() {
  if (!parser_) {
    parser_.emplace();
    parser_->header_limit(opts_.headerLimit);
    parser_->body_limit(boost::none);  // checked once the header is in
    emptyLines_ = 0;
    headerBytes_ = 0;
    lineSeen_ = false;
    versionSeen_ = false;
  }
  if (!lineSeen_) {
    in_.consume(LeadingEmptyLines(in_.view(), emptyLines_));
    // A lone CR may be the first half of another empty line, so the request line counts as begun
    // only at some other byte.
    lineSeen_ = in_.size() > 0 && in_.view()[0] != '\r';
  }
  if (emptyLines_ > kMaxEmptyLines) {
    return Refuse(kBadRequest);
  }
  if (const size_t eol = in_.view().find("\r\n");
      lineSeen_ && !versionSeen_ && eol != std::string_view::npos) {
    versionSeen_ = true;
    const LineVersion v = ClassifyVersion(in_.view().substr(0, eol));
    if (v == LineVersion::kOtherMajor) {
      return Refuse({505, "505 HTTP Version Not Supported"});
    }
    if (v == LineVersion::kHigherMinor) {
      // Must come before put() parses the line. The byte before the CR is the minor version:
      // "HTTP/1.7" becomes "HTTP/1.1".
      in_.begin()[eol - 1] = '1';  // read as HTTP/1.1
    }
  }
  if (in_.size() == 0) {
    return Step::kMore;
  }
  boost::beast::error_code ec;
  const size_t used = parser_->put(in_.data(), ec);
  headerBytes_ += used;
  in_.consume(used);
  if (ec == http::error::header_limit) {
    return Refuse(kFieldsTooLarge);
  }
  if (ec && ec != http::error::need_more) {
    return Refuse(kBadRequest);
  }
  if (!parser_->is_header_done()) {
    return Step::kMore;
  }
  return Step::kHeader;
}

RequestReader::Step RequestReader::StartBody() {
  const auto& msg = parser_->get();
  if (msg.version() < 10 || msg.version() > 11) {
    return Refuse({505, "505 HTTP Version Not Supported"});
  }
  if (auto refusal = CheckFraming(msg); refusal.status != 0) {
    return Refuse(refusal);
  }
  const auto length = parser_->content_length();
  // A length equal to the limit passes. One above it becomes a failure for the handler, and no
  // body reader is made, so body() stays empty.
  if (length && *length > opts_.bodyLimit) {
    failure_ = BodyFailure{true, "http: request body too large"};
    return Step::kBody;
  }
  if (parser_->is_done()) {
    return Step::kBody;
  }
  parser_->body_limit(opts_.bodyLimit);
  // A body of announced length is read into the connection's buffer and
  // handed to the handler where it lies; a chunked one goes through the
  // parser, which removes the framing.
  if (length) {
    byLength_.emplace(static_cast<size_t>(*length));
  } else {
    parser_->get().body().Attach(&pool_, &budget_, 0);
    chunked_.emplace(*parser_, opts_.headerLimit);
  }
  return Step::kMore;
}

RequestReader::Step RequestReader::ReadBody() {
  // Needs StartBody to have returned kMore, which leaves exactly one of the two readers set.
  return BodyStep(byLength_ ? byLength_->Feed(in_) : chunked_->Feed(in_));
}

RequestReader::Step RequestReader::BodyStep(BodyStatus status) {
  switch (status) {
    case BodyStatus::kMore:
      return Step::kMore;
    case BodyStatus::kRefused:
      return Refuse(kUnavailable);
    case BodyStatus::kLineTooLong:
      return Refuse(kBadRequest);
    case BodyStatus::kTrailerTooLarge:
      return Refuse(kFieldsTooLarge);
    case BodyStatus::kFailed:
      failure_ = BodyFailureFor(chunked_->error());
      return Step::kBody;
    case BodyStatus::kDone:
      break;
  }
  return Step::kBody;
}

std::optional<RequestReader::Step> RequestReader::ReadFailed(int status,
                                                             bool timedOut) {
  // The time-out is tested first, so it decides whatever `status` says. At the peer's end of a
  // chunked body, the parser's own verdict is used instead of the status.
  if (timedOut) {
    failure_ = BodyFailure{false, std::string(kTimedOut)};
  } else if (status == UV_EOF && chunked_) {
    chunked_->Finish();
    failure_ = BodyFailureFor(chunked_->error());
  } else {
    failure_ = ReadFailureFor(status);
  }
  if (!failure_) {
    return std::nullopt;
  }
  return Step::kBody;
}

void RequestReader::Finish() {
  // A body by length is still in the buffer for the handler to view. It must leave before Drop
  // clears its length, or the next ReadHeader would parse it as a request.
  if (byLength_) {
    in_.consume(byLength_->length());
  }
  Drop();
}

void RequestReader::Drop() {
  // chunked_ was built on *parser_, so it goes first. The empty parser_ makes the next ReadHeader
  // begin a new request.
  byLength_.reset();
  chunked_.reset();
  parser_.reset();
  failure_.reset();
}

size_t RequestReader::bound() const {
  return byLength_ ? byLength_->length() : opts_.headerLimit;
}

RequestNeed RequestReader::need() const {
  // An empty need is never ordinary(), so a chunked body cannot use the reserve. A 300-byte header
  // announcing 2000 bytes needs 2300.
  if (chunked_) {
    return {};
  }
  return {true, headerBytes_ + (byLength_ ? byLength_->length() : 0)};
}

size_t RequestReader::heldBytes() const {
  size_t held = in_.budgeted();
  if (chunked_) {
    held += parser_->get().body().budgeted();
  }
  return held;
}

bool RequestReader::expectsContinue() const {
  const auto& msg = parser_->get();
  return (byLength_ || chunked_) && msg.version() == 11 &&
         EqualsIgnoreCase(msg[http::field::expect], "100-continue");
}

std::string_view RequestReader::body() const {
  return byLength_  ? byLength_->Body(in_)
         : chunked_ ? chunked_->Body()
                    : std::string_view();
}

}  // namespace orvanta::http
