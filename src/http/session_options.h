#ifndef ORVANTA_HTTP_SESSION_OPTIONS_H_
#define ORVANTA_HTTP_SESSION_OPTIONS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvanta::http {

class RequestBudget;

// SessionOptions carries a connection's time-outs and limits. The defaults
// are the service's; tests shorten the time-outs to drive a real session
// over a socket pair in a fraction of a second.
struct SessionOptions {
  // A whole request, header and body, from accept or from the first byte
  // of a later request.
  std::chrono::milliseconds readTimeout{15000};
  // The answer, from the end of the request header.
  std::chrono::milliseconds writeTimeout{15000};
  // Between requests on a kept-alive connection.
  std::chrono::milliseconds idleTimeout{60000};
  // After a closing answer: how long the client's further bytes are
  // drained, and how many, so it sees the answer before the close (a close
  // with unread data sends a reset that can destroy it).
  std::chrono::milliseconds lingerTimeout{1000};
  size_t lingerBytes = 8 << 20;
  // An idle connection keeps its read buffer this long before it is parked
  // (waits holding no buffer), as long as its loop holds at most
  // busyConnections; beyond that it parks at once.
  std::chrono::milliseconds parkAfter{1000};
  size_t busyConnections = 1024;
  uint32_t headerLimit = 64 * 1024;
  uint64_t bodyLimit = 1 << 20;
  // The read buffer of a connection reading a request header: enough for a
  // usual header in one read, small enough for thousands at once.
  size_t readChunk = 4 * 1024;
  // A busy connection keeps a read buffer up to this size between
  // requests while the budget is not spent, so requests with bodies of a
  // few kilobytes arrive in one read.
  size_t keptChunk = 64 * 1024;
  // The budget that request bytes beyond readChunk are taken from; null for
  // the process's (RequestBudget::Process).
  RequestBudget* budget = nullptr;
};

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_SESSION_OPTIONS_H_
