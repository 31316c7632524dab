#ifndef ORVANTA_TESTS_TESTING_SENT_RESPONSE_H_
#define ORVANTA_TESTS_TESTING_SENT_RESPONSE_H_

// Handlers under test answer into the production BufferedResponse; these
// helpers send it as the session does and keep the bytes that would reach
// the client.

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.h"

namespace orvanta::http {

// SentResponse is one answer as BufferedResponse put it on the wire.
struct SentResponse {
  int status = 0;
  std::string head;  // status line and header fields, as sent
  std::string body;  // what followed the head; file ranges read as sent
  HeaderMap fields;  // the header after Serialize (Content-Length, Date...)

  // header returns the value of the field `name`, or "" when it is absent.
  std::string header(std::string_view name) const {
    return std::string(fields.Get(name));
  }
};

// Send serializes `w` for a kept-alive HTTP/1.1 exchange and gathers every
// write until the response is complete, as the session's write loop does.
// Fails as Gather does.
inline Result<SentResponse> Send(BufferedResponse& w) {
  w.Serialize(/*keepAlive=*/true, /*version=*/11);
  SentResponse out;
  out.status = w.status();
  out.fields = w.Header();
  std::vector<boost::asio::const_buffer> buffers;
  bool first = true;
  for (;;) {
    if (auto ok = w.Gather(buffers); !ok) {
      return std::unexpected(ok.error());
    }
    if (buffers.empty()) {
      return out;
    }
    for (const auto& b : buffers) {
      (first ? out.head : out.body)
          .append(static_cast<const char*>(b.data()), b.size());
      first = false;
    }
  }
}

// Exchange runs `handler` on `r` with a BufferedResponse made ready as the
// session makes it (a HEAD request keeps no body) and sends the answer; a
// failure to send fails the test.
template <class Handler>
SentResponse Exchange(const Handler& handler, const Request& r) {
  BufferedResponse w;
  w.Reset(r.method == "HEAD");
  handler(w, r);
  auto sent = Send(w);
  if (!sent) {
    ADD_FAILURE() << "send: " << sent.error().message;
    return {};
  }
  return *sent;
}

}  // namespace orvanta::http

#endif  // ORVANTA_TESTS_TESTING_SENT_RESPONSE_H_
