#ifndef ORVANTA_HTTP_LINGER_H_
#define ORVANTA_HTTP_LINGER_H_

#include <chrono>
#include <cstddef>
#include <memory>

#include "http/event_loop.h"
#include "http/socket.h"

namespace orvanta::http {

// Linger ends a connection after its last answer has been written: it
// stops sending (so the client reads the answer to its end) and reads and
// drops what the client still sends, for at most `timeout` and `maxBytes`,
// then closes. Closing at once with unread bytes would send a reset, which
// can destroy the answer before the client reads it (RFC 9112 section 9.6).
// The socket moves into a small object of its own, so the session and its
// buffers are gone while it lingers; drained bytes go to the loop's scratch
// buffer.
void Linger(EventLoop& loop, std::unique_ptr<Socket> socket,
            std::chrono::milliseconds timeout, size_t maxBytes);

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_LINGER_H_
