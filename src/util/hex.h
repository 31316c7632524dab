#ifndef ORVANTA_UTIL_HEX_H_
#define ORVANTA_UTIL_HEX_H_

#include <array>
#include <cstdint>
#include <string_view>

namespace orvanta {

// The sixteen hex digits in order, lower and upper case.
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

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

// IsHexDigit tells whether c is 0 to 9, a to f or A to F.
constexpr bool IsHexDigit(char c) { return HexValue(c) >= 0; }

// kNotHexDigit is the entry of kHexDigitValues for a byte that is no digit.
inline constexpr uint8_t kNotHexDigit = 0xFF;

// kHexDigitValues[b] is HexValue of the byte b, or kNotHexDigit: one load per
// digit for decoders that run over long texts.
inline constexpr std::array<uint8_t, 256> kHexDigitValues = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    const int v = HexValue(static_cast<char>(b));
    t[b] = v < 0 ? kNotHexDigit : static_cast<uint8_t>(v);
  }
  return t;
}();

// AppendHexByte appends the two digits of b, high first, from `digits`
// (kLowerHexDigits or kUpperHexDigits).
template <class String>
void AppendHexByte(String& out, uint8_t b,
                   std::string_view digits = kLowerHexDigits) {
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 0xF]);
}

}  // namespace orvanta

#endif  // ORVANTA_UTIL_HEX_H_
