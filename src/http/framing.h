#ifndef ORVANTA_HTTP_FRAMING_H_
#define ORVANTA_HTTP_FRAMING_H_

#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <string_view>

#include "http/refusal.h"

namespace orvanta::http {

// CheckFraming refuses a request whose message framing a peer could read
// differently from us. A transfer coding other than one final "chunked"
// leaves the body's end unknown (RFC 9112 section 6.3): 501 for a coding we
// do not implement, 400 for "chunked" applied twice or an empty list. An
// HTTP/1.1 request needs exactly one Host field (RFC 9112 section 3.2).
[[nodiscard]] Refusal CheckFraming(
    const boost::beast::http::request_header<>& msg);

// LeadingEmptyLines is the number of bytes of the empty lines (CRLF, or a
// bare LF) at the start of `bytes`, which RFC 9112 section 2.2 has a server
// ignore before a request line; their count is added to `lines`. A CR at
// the very end is left for the next read to complete.
size_t LeadingEmptyLines(std::string_view bytes, size_t& lines);

// LineVersion is what a request line's HTTP-version asks of us (RFC 9110
// section 2.5, RFC 9112 section 2.3).
enum class LineVersion {
  kAsIs,         // 1.0, 1.1, or no well-formed version: the parser decides
  kHigherMinor,  // HTTP/1.2 to HTTP/1.9: handled as HTTP/1.1
  kOtherMajor,   // HTTP/2.0 and up: 505
};

// ClassifyVersion looks at the version that ends `line`, a request line
// without its line end. The HTTP/2 connection preface ("PRI * HTTP/2.0")
// is no request of another version and is left to the parser to refuse.
LineVersion ClassifyVersion(std::string_view line);

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_FRAMING_H_
