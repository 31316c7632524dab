/*
 * Decides from the header alone whether a request's framing is acceptable, returning the first
 * refusal that applies or a Refusal of status 0.
 */
#include "server/framing.h"

#include "util/ascii.h"

namespace orvanta::server {

namespace http = boost::beast::http;

Refusal CheckFraming(const http::request_header<>& msg) {
  constexpr Refusal kUnknownCoding{501, "501 Not Implemented"};
  if (msg.version() == 11 && msg.count(http::field::host) != 1) {
    return kBadRequest;
  }
  int chunked = 0;
  int codings = 0;
  const auto [first, last] = msg.equal_range(http::field::transfer_encoding);
  // Repeated fields count as one list, so "chunked" in two of them is 400 as well.
  for (auto f = first; f != last; ++f) {
    std::string_view list = f->value();
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view()
                                             : list.substr(comma + 1);
      item = TrimOws(item);
      if (item.empty()) {
        continue;
      }
      ++codings;
      // Returns at once, so "gzip, chunked" is 501 whatever follows.
      if (!EqualsIgnoreCase(item, "chunked")) {
        return kUnknownCoding;
      }
      ++chunked;
    }
  }
  // A request without the field passes; one holding just "," does not.
  if (first != last && (codings == 0 || chunked != 1)) {
    return kBadRequest;
  }
  return {};
}

}  // namespace orvanta::server
