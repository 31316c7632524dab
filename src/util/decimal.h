#ifndef ORVANTA_UTIL_DECIMAL_H_
#define ORVANTA_UTIL_DECIMAL_H_

// Decimal text of unsigned integers, without the locale and without a
// temporary string.

#include <charconv>
#include <cstdint>
#include <string>

namespace orvanta {

// AppendDecimal appends the decimal digits of v to out, with no sign and no
// leading zeros ("0" for zero).
inline void AppendDecimal(std::string& out, uint64_t v) {
  char digits[20];  // 2^64 - 1 has 20 digits
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

}  // namespace orvanta

#endif  // ORVANTA_UTIL_DECIMAL_H_
