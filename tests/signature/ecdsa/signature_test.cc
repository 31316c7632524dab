/*
 * Pins down how signature text becomes an r and s pair, including the exact error messages. Tables
 * of inputs run through parseDERSignature, which takes raw bytes, and parseSignature, which first
 * decodes hex or base64 and then picks the compact or DER layout from the byte count. Each result
 * is flattened to one string by Describe, so successes and failures share the same tables. The DER
 * result points into the bytes it was parsed from, so those bytes have to outlive it.
 */
#include "signature/ecdsa/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signature/ecdsa_util.h"

namespace orvanta::signature::ecdsa {
namespace {

using test::FromHex;
using test::ToBase64;
using test::ToHex;
using test::Upper;

// "r/s" in hex, or "error: " and the message.
std::string Describe(const Result<ECDSASignature>& sig) {
  if (!sig) {
    return "error: " + sig.error().message;
  }
  return ToHex(sig->r.Bytes()) + "/" + ToHex(sig->s.Bytes());
}

// Here r and s are views into the parsed buffer, so that buffer must still be alive when this
// runs.
std::string Describe(const Result<DERSignature>& sig) {
  if (!sig) {
    return "error: " + sig.error().message;
  }
  return ToHex(sig->r) + "/" + ToHex(sig->s);
}

// The name is used for the failure trace, and want is compared with the whole Describe string, so
// a reworded message fails the test.
struct Case {
  std::string name;
  std::string input;
  std::string want;
};

TEST(ParseDERSignatureTest, Messages) {
  // The lengths decide most of these cases. In 3006020501020101 R claims 5 bytes but 4 remain,
  // while in 3006020401020304 R takes exactly those 4 and leaves no S marker. In 3006020002010500
  // R has length 0, S is the single byte 05, and the last 00 is ignored.
  const Case cases[] = {
      {"seven bytes", "30060201010201", "error: signature too short"},
      {"no sequence", "3106020101020101",
       "error: invalid DER signature: missing sequence marker"},
      {"no R marker", "3006030101020101",
       "error: invalid DER signature: missing R integer marker"},
      {"R past end", "3006020501020101",
       "error: invalid DER signature: R length exceeds data"},
      {"nothing after R", "3006020401020304",
       "error: invalid DER signature: missing S integer marker"},
      {"no S marker", "3006020101030101",
       "error: invalid DER signature: missing S integer marker"},
      {"ends after S marker", "3006020301020302",
       "error: invalid DER signature: missing S length"},
      {"S past end", "3006020101020201",
       "error: invalid DER signature: S length exceeds data"},
      {"r = s = 1", "3006020101020101", "01/01"},
      {"wrong length byte, trailing bytes", "30ff020101020101aabb", "01/01"},
      {"empty R", "3006020002010500", "/05"},
      {"leading zero and top bit kept", "3008020200ff0202ff01", "00ff/ff01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes are held in a local because the parse result refers to them while Describe formats
    // it.
    const std::vector<uint8_t> der = FromHex(c.input);
    EXPECT_EQ(Describe(parseDERSignature(der)), c.want);
  }
}

TEST(ParseDERSignatureTest, LongFormLengthByteIsAPlainCount) {
  // 0x81 is 129 bytes here, not "one length byte follows".
  std::vector<uint8_t> der = {0x30, 0x00, 0x02, 0x81};
  der.insert(der.end(), 129, 0x11);
  der.push_back(0x02);
  der.push_back(0x81);
  der.insert(der.end(), 129, 0x22);
  const auto sig = parseDERSignature(der);
  ASSERT_TRUE(sig) << sig.error().message;
  // Comparing addresses proves that r and s are views, not copies. R starts after 4 header bytes;
  // 4 + 129 = 133 is the S marker, 134 its length, and 135 the first S byte.
  EXPECT_EQ(sig->r.data(), der.data() + 4);
  EXPECT_EQ(sig->r.size(), 129u);
  EXPECT_EQ(sig->s.data(), der.data() + 135);
  EXPECT_EQ(sig->s.size(), 129u);

  // The buffer is 264 bytes, well away from the compact sizes 63 to 65, so the text entry point
  // also takes the DER route. Each integer of 129 bytes gives 258 hex digits.
  const auto whole = parseSignature(ToHex(der));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(ToHex(whole->r.Bytes()), std::string(258, '1'));
  EXPECT_EQ(ToHex(whole->s.Bytes()), std::string(258, '2'));
}

TEST(ParseSignatureTest, DecodingAndWrapping) {
  // Hex is tried before base64, so AAAA is 2 bytes rather than 3. A line break rules out hex but
  // is skipped by base64, so 128 hex digits and a newline decode to 128 * 3 / 4 = 96 bytes, which
  // then fail as DER.
  const std::string wrap = "error: invalid signature format (decoded ";
  const Case cases[] = {
      {"odd length", "abc",
       "error: signature must be valid hex or base64 encoded (input 3 chars)"},
      {"odd number of hex digits", std::string(127, 'a'),
       "error: signature must be valid hex or base64 encoded (input 127 "
       "chars)"},
      {"space", "AQID BAUG",
       "error: signature must be valid hex or base64 encoded (input 9 chars)"},
      {"url-safe base64", "-_-_",
       "error: signature must be valid hex or base64 encoded (input 4 chars)"},
      {"non-ascii counts bytes", "\xc3\xa9",
       "error: signature must be valid hex or base64 encoded (input 2 chars)"},
      {"hex before base64", "AAAA",
       wrap + "2 bytes from 4 chars, format detected as hex): signature too "
              "short"},
      {"empty", "",
       wrap + "0 bytes from 0 chars, format detected as hex): signature too "
              "short"},
      {"base64 of 01..08", "AQIDBAUGBwg=",
       wrap + "8 bytes from 12 chars, format detected as base64): invalid DER "
              "signature: missing sequence marker"},
      {"hex and a line break", std::string(128, 'a') + "\n",
       wrap + "96 bytes from 129 chars, format detected as base64): invalid "
              "DER signature: missing sequence marker"},
      {"ends after S marker", "3006020301020302",
       wrap + "8 bytes from 16 chars, format detected as hex): invalid DER "
              "signature: missing S length"},
      {"der r = s = 1 as hex", "3006020101020101", "01/01"},
      {"der r = s = 1 as base64", "MAYCAQECAQE=", "01/01"},
      {"base64 with line breaks", "MAYC\r\nAQEC\nAQE=\n", "01/01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(parseSignature(c.input)), c.want);
  }
}

TEST(ParseSignatureTest, CompactForms) {
  std::vector<uint8_t> bytes(65);
  // The values run from 0x30 to 0x70 without repeats, so a split that is off by one byte shows up
  // in the output.
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(0x30 + i);  // byte 0 is 0x30 as in DER
  }
  const std::span<const uint8_t> all(bytes);
  const std::string r32 = ToHex(all.first(32));
  const std::string s64 = ToHex(all.subspan(32, 32));
  // Byte 32 belongs to neither half at 65 bytes: r is bytes 0 to 31 and s is bytes 33 to 64.
  const std::string s65 = ToHex(all.subspan(33, 32));
  // 63 bytes: r is the first 31, s the last 32.
  const std::string r63 = ToHex(all.first(31));
  const std::string s63 = ToHex(all.subspan(31, 32));

  // A strict DER signature of 64 bytes (29-byte integers) is compact here.
  std::vector<uint8_t> der64 = {0x30, 62, 0x02, 29};
  // 4 + 29 + 2 + 29 = 64 bytes. The length alone selects the compact layout, so r is expected to
  // begin with the DER header bytes.
  der64.insert(der64.end(), 29, 0x01);
  der64.insert(der64.end(), {0x02, 29});
  der64.insert(der64.end(), 29, 0x02);
  const std::span<const uint8_t> der(der64);

  const Case cases[] = {
      {"64 hex", ToHex(all.first(64)), r32 + "/" + s64},
      {"64 upper-case hex", Upper(ToHex(all.first(64))), r32 + "/" + s64},
      {"64 base64", ToBase64(all.first(64)), r32 + "/" + s64},
      {"63 hex", ToHex(all.first(63)), r63 + "/" + s63},
      {"63 base64", ToBase64(all.first(63)), r63 + "/" + s63},
      {"65 hex, first byte 0x30", ToHex(all), r32 + "/" + s65},
      {"64-byte DER", ToHex(der64),
       ToHex(der.first(32)) + "/" + ToHex(der.subspan(32))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(parseSignature(c.input)), c.want);
  }
}

}  // namespace
}  // namespace orvanta::signature::ecdsa
