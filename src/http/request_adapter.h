#ifndef ORVANTA_HTTP_REQUEST_ADAPTER_H_
#define ORVANTA_HTTP_REQUEST_ADAPTER_H_

#include <boost/beast/http/message.hpp>

#include "http/framing.h"
#include "http/http.h"

namespace orvanta::http {

// AdaptRequest fills `out` from the parsed header `msg` for the handlers:
// method and target as received, the target split and its path decoded,
// the header fields copied into `headers` (which `out` then points to).
// Body, peer and timing are the session's to set. Returns a 400 refusal for
// a target that cannot be split or decoded, or "*" with a method other than
// OPTIONS ("*" names the server as a whole, RFC 9112 section 3.2.4); the
// views in `out` point into `msg`, which must outlive them.
[[nodiscard]] Refusal AdaptRequest(
    const boost::beast::http::request_header<>& msg, Request& out,
    HeaderMap& headers);

// CallHandler runs `handler` on one request behind an exception barrier:
// an exception is logged as "http: panic serving <peer>: <what>" and false
// returned, so the session drops the connection; true otherwise.
[[nodiscard]] bool CallHandler(const RequestHandler& handler, ResponseWriter& w,
                               const Request& r);

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_REQUEST_ADAPTER_H_
