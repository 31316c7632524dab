#ifndef ORVANTA_UTIL_ASCII_H_
#define ORVANTA_UTIL_ASCII_H_

// Character tests, case mapping, trimming and percent-encoding over ASCII
// only: a byte of 0x80 and above is never a letter or a digit and keeps its
// value under case mapping, so UTF-8 text passes through unchanged.

#include <string>
#include <string_view>

#include "util/hex.h"

namespace orvanta {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// ToLowerAscii maps A to Z to a to z and returns every other byte as is.
constexpr char ToLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// EqualsIgnoreCase compares a and b byte for byte with A to Z and a to z
// taken as equal; no other byte matches anything but itself.
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

// IsOws tells whether c is optional white space of an HTTP field value:
// space or horizontal tab (RFC 9110 section 5.6.3).
constexpr bool IsOws(char c) { return c == ' ' || c == '\t'; }

// TrimOws returns s without the spaces and tabs at either end.
constexpr std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && IsOws(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && IsOws(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// IsUnreserved tells whether c is an unreserved URI character: a letter, a
// digit, "-", ".", "_" or "~" (RFC 3986 section 2.3).
constexpr bool IsUnreserved(char c) {
  return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// AppendPercentEncoded appends s to out with every byte for which keep(c)
// is false written as "%" and two hex digits from `digits` (RFC 3986
// section 2.1; kUpperHexDigits is the recommended case).
template <class Keep>
void AppendPercentEncoded(std::string& out, std::string_view s, Keep keep,
                          std::string_view digits = kUpperHexDigits) {
  for (const char c : s) {
    if (keep(c)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      AppendHexByte(out, static_cast<uint8_t>(c), digits);
    }
  }
}

}  // namespace orvanta

#endif  // ORVANTA_UTIL_ASCII_H_
