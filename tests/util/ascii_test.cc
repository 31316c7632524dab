#include "util/ascii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace orvanta {
namespace {

// The C library's classes in the "C" locale, which the program never
// changes, are the reference for every byte.
TEST(AsciiTest, ClassesAndCaseOfEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    EXPECT_EQ(IsDigit(c), b < 128 && std::isdigit(b) != 0);
    EXPECT_EQ(IsAlpha(c), b < 128 && std::isalpha(b) != 0);
    EXPECT_EQ(IsAlnum(c), b < 128 && std::isalnum(b) != 0);
    EXPECT_EQ(ToLowerAscii(c),
              static_cast<char>(b < 128 ? std::tolower(b) : b));
    EXPECT_EQ(IsOws(c), b == ' ' || b == '\t');
    const bool unreserved = b < 128 && (std::isalnum(b) != 0 || b == '-' ||
                                        b == '.' || b == '_' || b == '~');
    EXPECT_EQ(IsUnreserved(c), unreserved);
  }
}

TEST(AsciiTest, EqualsIgnoreCase) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"bytes", "BYTES", true},
      {"ByTeS", "bYtEs", true},
      {"bytes", "byte", false},
      {"byte", "bytes", false},
      // Pairs 0x20 apart that are not letters.
      {"@", "`", false},
      {"[", "{", false},
      {"\xC5", "\xE5", false},
      {"\xC5", "\xC5", true},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  // Both orders: a comparison that lower-cased only one side would take
  // "BYTES" for "bytes" but not "bytes" for "BYTES".
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(AsciiTest, TrimOws) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t ", ""},
      {"bytes=0-1", "bytes=0-1"},
      {" \tbytes=0-1\t ", "bytes=0-1"},
      {"a b", "a b"},
      // Only space and tab are trimmed.
      {"\r\nx\n", "\r\nx\n"},
      {"\vx\f", "\vx\f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimOws(c.in), c.want) << "[" << c.in << "]";
  }
}

TEST(AsciiTest, AppendPercentEncoded) {
  struct Case {
    std::string_view in;
    bool lower;
    std::string want;
  };
  const auto keep = [](char c) { return IsUnreserved(c) || c == '/'; };
  const Case cases[] = {
      {"", false, ""},
      {"a-b._~/Z9", false, "a-b._~/Z9"},
      {"a b%?#", false, "a%20b%25%3F%23"},
      {"\xC3\xA9", false, "%C3%A9"},
      {"\xC3\xA9", true, "%c3%a9"},
      {std::string_view("\0\xFF", 2), false, "%00%FF"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendPercentEncoded(out, c.in, keep,
                         c.lower ? kLowerHexDigits : kUpperHexDigits);
    EXPECT_EQ(out, "x" + c.want);
  }
}

}  // namespace
}  // namespace orvanta
