#ifndef ORVANTA_SERVER_FRAMING_H_
#define ORVANTA_SERVER_FRAMING_H_

#include <boost/beast/http/message.hpp>
#include <string_view>

namespace orvanta::server {

// Refusal is an answer of the HTTP layer: a status and its plain text, or
// status 0 when the request may go on.
struct Refusal {
  int status = 0;
  std::string_view text;
};

inline constexpr Refusal kBadRequest{400, "400 Bad Request"};

// CheckFraming refuses a request whose message framing a peer could read
// differently from us. A transfer coding other than one final "chunked"
// leaves the body's end unknown (RFC 9112 section 6.3): 501 for a coding we
// do not implement, 400 for "chunked" applied twice or an empty list. An
// HTTP/1.1 request needs exactly one Host field (RFC 9112 section 3.2).
[[nodiscard]] Refusal CheckFraming(
    const boost::beast::http::request_header<>& msg);

}  // namespace orvanta::server

#endif  // ORVANTA_SERVER_FRAMING_H_
