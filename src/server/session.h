#ifndef ORVANTA_SERVER_SESSION_H_
#define ORVANTA_SERVER_SESSION_H_

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "server/http.h"

namespace orvanta::server {

// StartSession serves HTTP/1.0 and HTTP/1.1 on `socket`, whose executor
// must be a strand of its own: requests one after another, pipelined ones
// answered in order, until the peer closes, a time-out passes or an answer
// asks to close. Read: 15 s for a whole request, from accept or from the
// first byte of a later request; write: 15 s from the end of the request
// header; idle: 60 s between requests. Requests that cannot be parsed get
// a plain-text 400 (431 for a header past 64 KiB) and never reach
// `handler`.
void StartSession(boost::asio::ip::tcp::socket socket,
                  std::shared_ptr<const RequestHandler> handler);

}  // namespace orvanta::server

#endif  // ORVANTA_SERVER_SESSION_H_
