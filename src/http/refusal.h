#ifndef ORVANTA_HTTP_REFUSAL_H_
#define ORVANTA_HTTP_REFUSAL_H_

// The HTTP layer's own answers: a request it refuses never reaches a handler.

#include <string>
#include <string_view>

namespace orvanta::http {

// Refusal is an answer of the HTTP layer: a status and its plain text, or
// status 0 when the request may go on.
struct Refusal {
  int status = 0;
  std::string_view text;
  std::string_view extra = {};  // header lines, each ended by CRLF
};

inline constexpr Refusal kBadRequest{400, "400 Bad Request"};

// LayerError writes a whole plain-text answer of the HTTP layer itself to
// `out`: "HTTP/1.1 <text>", the text as body, "Connection: close" and the
// header lines of `extra` (each ended by CRLF). `text` starts with the
// status code, as in "400 Bad Request".
void LayerError(std::string_view text, std::string& out,
                std::string_view extra = {});

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_REFUSAL_H_
