#ifndef ORVANTA_HTTP_SESSION_H_
#define ORVANTA_HTTP_SESSION_H_

#include <string>

#include "http/http.h"
#include "http/loop_context.h"
#include "http/session_options.h"
#include "util/unique_fd.h"

namespace orvanta::http {

// StartSession serves HTTP/1.0 and HTTP/1.1 on `socket`, a connected stream
// socket it takes over, on the loop of `context`, where it stays: requests
// one after another, pipelined ones answered in order, until the peer closes, a
// time-out passes or an answer asks to close. The time-outs and limits are
// `options`' (read: a whole request, from accept or from the first byte of a
// later request; write: from the end of the request header; idle: between
// requests). Requests that cannot be parsed get a plain-text 400 (also for
// a chunk line as long as the header limit; 431 for a header, or a
// trailer, past it; 501 for a transfer coding other than chunked, 505 for
// an HTTP major version other than 1, 503 with Retry-After when the
// request budget has no room for its bytes, or for the body a 100 Continue
// would invite) and never reach `handler`.
// HTTP/1.2 to 1.9 are served as 1.1; a few empty lines before a request
// line are ignored. A body still incomplete at the read time-out reaches
// `handler` as a read failure, answered within the write time-out. Every
// close after an answer, where the client may still send, stops sending
// first and drains what comes for at most the linger time-out and bytes.
// `peer` names the client in requests; `handler` must outlive the session.
// Returns false when the socket cannot be opened on the loop, or there is
// no memory for the session (it is closed).
bool StartSession(LoopContext& context, UniqueFd socket, std::string peer,
                  const RequestHandler& handler,
                  const SessionOptions& options = {});

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_SESSION_H_
