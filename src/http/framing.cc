/*
 * Checks a request's framing and version by value alone: one check reads parsed header fields, the
 * other two raw text, and nothing is kept between calls.
 */
#include "http/framing.h"

#include "util/ascii.h"

namespace orvanta::http {

namespace http = boost::beast::http;

Refusal CheckFraming(const http::request_header<>& msg) {
  constexpr Refusal kUnknownCoding{501, "501 Not Implemented"};
  if (msg.version() == 11 && msg.count(http::field::host) != 1) {
    return kBadRequest;
  }
  // Both counts run across every Transfer-Encoding field, so "chunked" sent in two fields is
  // refused just like "chunked, chunked" in one.
  int chunked = 0;
  int codings = 0;
  const auto [first, last] = msg.equal_range(http::field::transfer_encoding);
  for (auto f = first; f != last; ++f) {
    std::string_view list = f->value();
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      // Without a comma, comma + 1 would wrap to 0 and hand back the same list, and the loop would
      // never end.
      list = comma == std::string_view::npos ? std::string_view()
                                             : list.substr(comma + 1);
      item = TrimOws(item);
      if (item.empty()) {
        continue;
      }
      ++codings;
      if (!EqualsIgnoreCase(item, "chunked")) {
        return kUnknownCoding;
      }
      ++chunked;
    }
  }
  // A field holding only commas or blanks leaves codings at 0 and is refused, while a request
  // without the field passes.
  if (first != last && (codings == 0 || chunked != 1)) {
    return kBadRequest;
  }
  return {};
}

size_t LeadingEmptyLines(std::string_view bytes, size_t& lines) {
  size_t at = 0;
  for (;;) {
    if (bytes.substr(at).starts_with("\r\n")) {
      at += 2;
    } else if (bytes.substr(at).starts_with("\n")) {
      at += 1;
    } else {
      return at;
    }
    ++lines;
  }
}

LineVersion ClassifyVersion(std::string_view line) {
  const size_t space = line.rfind(' ');
  if (space == std::string_view::npos) {
    return LineVersion::kAsIs;
  }
  const std::string_view v = line.substr(space + 1);
  if (v.size() != 8 || !v.starts_with("HTTP/") || !IsDigit(v[5]) ||
      v[6] != '.' || !IsDigit(v[7])) {
    return LineVersion::kAsIs;
  }
  // "HTTP/1.2" gives kHigherMinor and "HTTP/3.0" kOtherMajor; major version 0 stays with the
  // parser.
  if (v[5] == '1') {
    return v[7] > '1' ? LineVersion::kHigherMinor : LineVersion::kAsIs;
  }
  if (v[5] == '0' || line == "PRI * HTTP/2.0") {
    return LineVersion::kAsIs;
  }
  return LineVersion::kOtherMajor;
}

}  // namespace orvanta::http
