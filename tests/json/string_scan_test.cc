#include "json/string_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/scanner.h"
#include "json/string_scan_avx2.h"
#include "util/cpu.h"

namespace orvanta::json {
namespace {

// Run is what a scan of a string body reports: the run's length and whether
// *plain was cleared.
struct Run {
  size_t length;
  bool high;
  bool operator==(const Run&) const = default;
};

// ByteByByte is the scan one byte at a time, the reference for the block
// scans.
Run ByteByByte(std::string_view s) {
  Run r{0, false};
  for (; r.length < s.size(); ++r.length) {
    const auto c = static_cast<uint8_t>(s[r.length]);
    if (c == '"' || c == '\\' || c < 0x20) {
      break;
    }
    r.high = r.high || c >= 0x80;
  }
  return r;
}

using ScanFn = std::function<size_t(std::string_view, bool*)>;

struct Impl {
  const char* name;
  ScanFn scan;
  size_t minSize;  // the shortest text the scan takes
};

std::vector<Impl> Impls() {
  std::vector<Impl> impls = {{"portable", OrdinaryRunPortable, 0},
                             {"dispatched", OrdinaryRun, 0}};
  if (HostCpuFeatures().avx2) {
    impls.push_back({"avx2",
                     [](std::string_view s, bool* plain) {
                       return avx2::OrdinaryRun(s.data(), s.size(), plain);
                     },
                     64});
  }
  return impls;
}

// ExpectSameAsByteByByte runs every scan over `text` and compares it with
// the reference, with *plain set before the call (it must be cleared exactly
// when the run holds a high byte) and cleared before it (it must stay so).
// The text is followed in memory by ordinary high bytes, which a scan that
// reads past its end would take into the run.
void ExpectSameAsByteByByte(std::string_view text) {
  static const std::vector<Impl> impls = Impls();
  const std::string padded = std::string(text) + std::string(64, '\xC3');
  const std::string_view s(padded.data(), text.size());
  const Run want = ByteByByte(s);
  for (const Impl& impl : impls) {
    if (s.size() < impl.minSize) {
      continue;
    }
    bool plain = true;
    const Run got{impl.scan(s, &plain), !plain};
    bool stays = false;
    impl.scan(s, &stays);
    if (got != want || stays) {
      ADD_FAILURE() << impl.name << " on " << ::testing::PrintToString(s)
                    << ": length " << got.length << " (want " << want.length
                    << "), high " << got.high << " (want " << want.high
                    << "), a cleared flag set again: " << stays;
      return;
    }
  }
}

// Each byte value in turn at every offset of texts longer and shorter than
// one, two and four blocks, with ordinary bytes around it; the text's end then
// falls at every place within a block.
TEST(OrdinaryRunTest, EveryByteAtEveryOffset) {
  for (const size_t size :
       {7, 8, 9, 31, 32, 33, 63, 64, 65, 100, 127, 128, 129, 140}) {
    for (int b = 0; b < 256; ++b) {
      for (size_t k = 0; k < size; ++k) {
        std::string s(size, 'a');
        s[k] = static_cast<char>(b);
        ExpectSameAsByteByByte(s);
      }
    }
  }
}

// A high byte before, at and after the stop: only one before it clears the
// flag. And runs that reach the end of every length, so that the last block
// overlaps the ones before it at every amount.
TEST(OrdinaryRunTest, HighBytesAroundTheStop) {
  constexpr size_t kSize = 140;
  for (size_t stop = 0; stop <= kSize; ++stop) {
    for (size_t high = 0; high < kSize; ++high) {
      for (const char q : {'"', '\\', '\x1F'}) {
        std::string s(kSize, '~');
        if (stop < kSize) {
          s[stop] = q;
        }
        if (high != stop) {
          s[high] = static_cast<char>(0x80 | (high * 37 % 128));
        }
        ExpectSameAsByteByByte(s);
        ExpectSameAsByteByByte(std::string_view(s).substr(0, stop));
      }
    }
  }
}

// The texts a request holds: base64, hex, UTF-8, escapes and the bytes at
// the edges of each class.
TEST(OrdinaryRunTest, Texts) {
  std::string base64;
  for (int i = 0; i < 300; ++i) {
    base64.push_back(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i *
                                                                           7 %
                                                                           64]);
  }
  const std::string texts[] = {
      "",
      base64,
      base64 + "==\"",
      base64 + "\\/" + base64,
      "caf\xC3\xA9 \\\"special\\\"\"",
      "\xEF\xBF\xBD\xF0\x9F\x98\x80 \xC0\xAF \xED\xA0\x80 \xFF\xFE\"",
      std::string("\x20\x21\x23\x5B\x5D\x7F\x80\xFF\x1F", 9),
      std::string("nul\0byte", 8),
      "tab\tline\nfeed\r",
  };
  for (const std::string& t : texts) {
    for (size_t from = 0; from <= t.size(); ++from) {
      ExpectSameAsByteByByte(std::string_view(t).substr(from));
    }
  }
}

// A string read by the scanner gives the same body, flag, end and error at
// every place in the text: after 0 to 70 bytes of white space, and with 0
// to 70 bytes after it, so that each of its bytes and its end fall at every
// offset of a block and the text's end falls right after it.
TEST(ScannerStringTest, SameResultAtEveryOffset) {
  const std::string long_text(200, 'Q');
  const struct {
    std::string name;
    std::string value;  // a string value and whatever the text holds after
    bool ok;
    std::string body;  // or the error text
    bool plain;
    size_t stop;  // offset in `value` past the string, or of the error
  } cases[] = {
      {"empty", "\"\"", true, "", true, 2},
      {"ascii", "\"" + long_text + "\"", true, long_text, true, 202},
      {"utf-8", "\"" + long_text + "\xC3\xA9\"", true, long_text + "\xC3\xA9",
       false, 204},
      {"invalid utf-8", "\"\xFF" + long_text + "\"", true, "\xFF" + long_text,
       false, 203},
      {"escapes", "\"" + long_text + "\\n\\u00e9\\\"\\\\\\/\"", true,
       long_text + "\\n\\u00e9\\\"\\\\\\/", false, 216},
      {"control byte", "\"" + long_text + "\x01\"", false,
       "invalid character '\\x01' in string literal", false, 201},
      {"line feed", "\"ab\ncd\"", false,
       "invalid character '\\n' in string literal", false, 3},
      {"delete is plain", "\"a\x7F\"", true, "a\x7F", true, 4},
      {"bad escape", "\"" + long_text + "\\x\"", false,
       "invalid character 'x' in string escape code", false, 202},
      {"bad hex", "\"\\u12G4\"", false,
       "invalid character 'G' in \\u hexadecimal character escape", false, 5},
      {"unterminated", "\"" + long_text, false, "unexpected EOF", false, 201},
      {"cut in escape", "\"abc\\", false, "unexpected EOF", false, 5},
      {"cut in hex", "\"abc\\u00", false, "unexpected EOF", false, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a string that ends can have bytes after it.
    const size_t maxAfter = c.ok ? 70 : 0;
    for (size_t before = 0; before <= 70; ++before) {
      for (size_t after = 0; after <= maxAfter; ++after) {
        const std::string text =
            std::string(before, ' ') + c.value + std::string(after, ',');
        Scanner s(text);
        ASSERT_TRUE(s.NextValue());
        bool plain = !c.plain;
        auto body = s.ReadString(&plain);
        const std::string where = "after " + std::to_string(before) +
                                  " spaces, with " + std::to_string(after) +
                                  " bytes after the value";
        ASSERT_EQ(body.has_value(), c.ok) << where;
        if (c.ok) {
          ASSERT_EQ(*body, c.body) << where;
          ASSERT_EQ(plain, c.plain) << where;
        } else {
          ASSERT_EQ(body.error().message, c.body) << where;
        }
        ASSERT_EQ(s.pos(), before + c.stop) << where;
      }
    }
  }
}

// DecodeString copies runs of ASCII whole and goes a byte at a time through
// the rest: a body made of pieces that decode on their own, with runs of
// every length around a block between them, decodes to their texts in turn.
TEST(DecodeStringTest, PiecesBetweenRunsOfAscii) {
  const struct {
    std::string written;
    std::string text;
  } pieces[] = {
      {"", ""},
      {"\\/", "/"},
      {"\\n\\\"\\\\", "\n\"\\"},
      {"\\u00e9", "\xC3\xA9"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\ud83dx", "\xEF\xBF\xBDx"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x7F", "\x7F"},
  };
  std::string ascii;
  for (int i = 0; i < 100; ++i) {
    const char c = static_cast<char>(0x20 + i * 7 % 0x5F);
    ascii.push_back(c == '"' || c == '\\' ? '#' : c);
  }
  std::string got;
  for (const auto& a : pieces) {
    for (const auto& b : pieces) {
      for (const auto& c : pieces) {
        for (const size_t n : {0, 1, 31, 32, 33, 64, 100}) {
          for (const size_t m : {0, 5, 63, 65}) {
            const std::string run1 = ascii.substr(0, n);
            const std::string run2 = ascii.substr(100 - m);
            const std::string body =
                a.written + run1 + b.written + run2 + c.written;
            // A body that a scanner has checked, as DecodeString wants.
            const std::string value = "\"" + body + "\"";
            Scanner s(value);
            ASSERT_TRUE(s.NextValue());
            bool plain = true;
            ASSERT_TRUE(s.ReadString(&plain));
            DecodeString(body, got);
            ASSERT_EQ(got, a.text + run1 + b.text + run2 + c.text)
                << ::testing::PrintToString(body);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvanta::json
