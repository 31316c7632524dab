#ifndef ORVANTA_UTIL_HEX_H_
#define ORVANTA_UTIL_HEX_H_

namespace orvanta {

// HexValue returns the value (0 to 15) of the hex digit c, in either case,
// or -1 when c is not one.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace orvanta

#endif  // ORVANTA_UTIL_HEX_H_
