#ifndef ORVANTA_JSON_ESCAPE_H_
#define ORVANTA_JSON_ESCAPE_H_

// The backslash escapes that the JSON writer and the scanner's error texts
// share.

#include <cstdint>
#include <string_view>

namespace orvanta::json {

// ShortEscape returns the two-character escape of a backslash or of the
// control bytes backspace, form feed, line feed, carriage return and tab
// (RFC 8259 section 7), or an empty view for any other byte.
constexpr std::string_view ShortEscape(uint8_t c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

}  // namespace orvanta::json

#endif  // ORVANTA_JSON_ESCAPE_H_
