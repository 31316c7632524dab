#include "signature/codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "signature/ecdsa_util.h"
#include "util/hex.h"

namespace orvanta::signature {
namespace {

using test::ToBase64;

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t v : b) {
    AppendHexByte(s, v);
  }
  return s;
}

TEST(DecodeBase64OrHexTest, AcceptanceRules) {
  const struct {
    std::string name;
    std::string text;
    std::optional<std::string> want;  // hex of the bytes; nullopt = failure
  } cases[] = {
      {"empty", "", ""},
      {"only line breaks", "\r\n\n\r", ""},
      {"one group", "AQID", "010203"},
      {"two symbols and ==", "AQIDBA==", "01020304"},
      {"three symbols and =", "AQIDBAU=", "0102030405"},
      {"all symbols", "+/09azAZ", "fbfd3d6b3019"},
      {"LF lines", "AQID\nBAU=\n", "0102030405"},
      {"CRLF lines", "AQ\r\nID\r\nBA==\r\n", "01020304"},
      {"line break between pads", "AQIDBA=\r\n=\n", "01020304"},
      {"non-canonical final bits, one byte", "AB==", "00"},
      {"non-canonical final bits, two bytes", "AQJ=", "0102"},
      {"no padding, not hex", "AQIDBA", std::nullopt},
      {"no padding, three symbols", "AQIDBAU", std::nullopt},
      {"single pad after two symbols", "AQIDBA=", std::nullopt},
      {"two pads after three symbols", "AQIDBAU==", std::nullopt},
      {"three pads", "AQIDBA===", std::nullopt},
      {"pad first in group", "=AQI", std::nullopt},
      {"pad second in group", "A===", std::nullopt},
      {"data after padding", "AQ==AQID", std::nullopt},
      {"space instead of line break", "AQID BA==", std::nullopt},
      {"tab", "AQID\tBA==", std::nullopt},
      {"URL-safe minus", "ab-c", std::nullopt},
      {"URL-safe underscore", "ab_c", std::nullopt},
      {"byte outside the alphabet", "AQ\xff=", std::nullopt},
      {"NUL", std::string("AQ\0=", 4), std::nullopt},
      // Hex digits in a multiple of 4 are base64.
      {"eight hex digits read as base64", "deadbeef", "75e69d6de79f"},
      {"four hex digits read as base64", "00ff", "d347df"},
      {"multiple of 4 with line break", "deadbeef\n", "75e69d6de79f"},
      // Two more than a multiple of 4 fails base64 and is hex.
      {"six hex digits", "deadbe", "deadbe"},
      {"six upper-case hex digits", "DEADBE", "deadbe"},
      {"six mixed-case hex digits", "DeAdbE", "deadbe"},
      {"two hex digits", "0f", "0f"},
      // As base64 its first eight digits would already make six bytes.
      {"ten hex digits", "0123456789", "0123456789"},
      {"hex followed by line break", "deadbe\n", std::nullopt},
      {"hex with CR", "\rdeadbe", std::nullopt},
      {"hex with space", "dead be", std::nullopt},
      {"0x prefix", "0xdead", std::nullopt},
      {"odd number of hex digits", "abc", std::nullopt},
      {"odd hex with padding is base64", "abc=", "69b7"},
      {"non-hex letter", "0g", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeBase64OrHex(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(Hex(*got), *c.want);
    } else {
      EXPECT_FALSE(got) << Hex(*got);
    }
    // The fixed-buffer form agrees, with room to spare, an exact fit and
    // one byte short (which still counts every byte).
    const size_t size = c.want ? c.want->size() / 2 : 0;
    for (const size_t room : {size + 8, size, size == 0 ? 0 : size - 1}) {
      SCOPED_TRACE(room);
      std::vector<uint8_t> buf(room, 0xA5);
      auto n = decodeBase64OrHex(c.text, buf);
      if (!c.want) {
        EXPECT_FALSE(n);
        continue;
      }
      ASSERT_TRUE(n) << n.error().message;
      EXPECT_EQ(*n, size);
      if (*n <= room) {
        EXPECT_EQ(Hex(std::span(buf).first(*n)), *c.want);
      }
    }
  }
}

TEST(DecodeBase64OrHexTest, LongTextWithLineBreaks) {
  std::vector<uint8_t> bytes(300);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  // 300 bytes are 400 base64 symbols; one hex round trip checks them.
  const std::string hex = Hex(bytes);
  auto from_hex = decodeHex(hex);
  ASSERT_TRUE(from_hex);
  EXPECT_EQ(*from_hex, bytes);

  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t w = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) {
      b64.push_back(kAlphabet[w >> s & 0x3F]);
    }
    if (b64.size() % 78 == 76) {
      b64 += "\r\n";
    }
  }
  auto got = decodeBase64OrHex(b64);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes);
}

// Long texts take the 32-symbol runs of the vector decoder where the CPU
// has one: every length up to a few runs, with and without line breaks,
// must give the reference bytes, and any non-symbol inside a run must fail.
TEST(DecodeBase64OrHexTest, LongTextsEveryLengthAndBadByte) {
  uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    return static_cast<uint8_t>(seed >> 16);
  };
  for (size_t len = 0; len <= 150; ++len) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> bytes(len);
    for (auto& b : bytes) {
      b = next();
    }
    const std::string text = ToBase64(bytes);
    auto got = decodeBase64(text);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes);
    std::vector<uint8_t> buf(len);
    auto n = decodeBase64OrHex(text, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, len);
    EXPECT_EQ(buf, bytes);
    // A line break every 37 characters, so runs start anywhere.
    std::string lines;
    for (size_t i = 0; i < text.size(); i += 37) {
      lines += text.substr(i, 37) + (i % 2 == 0 ? "\n" : "\r\n");
    }
    got = decodeBase64(lines);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes);
  }
  std::vector<uint8_t> bytes(96);
  for (auto& b : bytes) {
    b = next();
  }
  const std::string text = ToBase64(bytes);  // 128 symbols, no padding
  for (size_t pos = 0; pos < text.size(); ++pos) {
    for (const char bad : {' ', '-', '_', '*', ',', '.', ':', '@', '[', '`',
                           '{', '\x7f', '\x80', '\xff', '\0', '='}) {
      std::string t = text;
      t[pos] = bad;
      if (bad == '=' && pos >= text.size() - 2) {
        continue;  // padding there is valid
      }
      EXPECT_FALSE(decodeBase64(t)) << pos << " " << int{bad};
    }
  }
}

// A text that needs more room than the buffer gives its exact count, whether
// it would decode as base64 or, failing that, as hex.
TEST(DecodeBase64OrHexTest, FixedBufferCountsWhatDoesNotFit) {
  const struct {
    std::string text;
    size_t want;
  } cases[] = {
      {std::string(3904, 'a'), 2928},           // hex digits read as base64
      {std::string(6618, 'b'), 3309},           // hex
      {std::string(2600, 'A') + "AA==", 1951},  // base64, padded
      {std::string(76, 'A') + "\r\n" + std::string(76, 'A'), 114},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf(33);
    auto n = decodeBase64OrHex(c.text, buf);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, c.want);
  }
  // Invalid only after the part that fits: still an error, not a count.
  std::vector<uint8_t> buf(3);
  EXPECT_FALSE(decodeBase64OrHex("AAAAAAAA AAA", buf));
  EXPECT_FALSE(decodeBase64OrHex("AAAAAAAAAG", buf));
  EXPECT_FALSE(decodeBase64OrHex(std::string(66, 'a') + "x", buf));
}

}  // namespace
}  // namespace orvanta::signature
