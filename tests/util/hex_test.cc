/*
 * Checks the hex helpers over all 256 byte values, decoding against a plain search of the digit
 * strings and encoding by a round trip.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvanta {
namespace {

TEST(HexTest, EveryByte) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  constexpr std::string_view kUpper = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int want = -1;
    if (const size_t i = kDigits.find(c); i != std::string_view::npos) {
      want = static_cast<int>(i);
    } else if (const size_t j = kUpper.find(c); j != std::string_view::npos) {
      // Only A to F get here, since 0 to 9 were found in the lower-case string; 'A' is at index
      // 10.
      want = static_cast<int>(j);
    }
    SCOPED_TRACE(b);
    EXPECT_EQ(HexValue(c), want);
    EXPECT_EQ(IsHexDigit(c), want >= 0);
    // The index is `b`, not `c`: a signed char would be negative from 0x80 on.
    EXPECT_EQ(kHexDigitValues[b], want < 0 ? kNotHexDigit : want);
  }
}

TEST(HexTest, AppendHexByteRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    for (const std::string_view digits : {kLowerHexDigits, kUpperHexDigits}) {
      std::string s;
      AppendHexByte(s, static_cast<uint8_t>(b), digits);
      ASSERT_EQ(s.size(), 2u);
      // The high half comes first: 0xAF gives 10 * 16 + 15 = 175.
      EXPECT_EQ(HexValue(s[0]) * 16 + HexValue(s[1]), b);
      EXPECT_NE(digits.find(s[0]), std::string_view::npos);
      EXPECT_NE(digits.find(s[1]), std::string_view::npos);
    }
  }
  std::string s;
  // Without a digits argument the output is lower case.
  AppendHexByte(s, 0xAF);
  AppendHexByte(s, 0x0B, kUpperHexDigits);
  EXPECT_EQ(s, "af0B");
}

}  // namespace
}  // namespace orvanta
