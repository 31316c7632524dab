/*
 * Checks the scanner beneath the reader, first through the free function SkipValue, which steps
 * over one value, and then through a Scanner driven call by call. The Scanner calls follow a fixed
 * pattern: NextValue finds a value and its kind, OpenObject or NextMember tells whether a member
 * follows, ReadKey takes its name, and the value is then read or skipped before the next round.
 */
#include "json/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanta::json {
namespace {

// The offset counts leading white space but nothing after the value: " 12 " gives 1 + 2 = 3. In
// "01" the number ends after the zero, so the result is 1.
TEST(SkipValueTest, ReturnsEndOfFirstValue) {
  const struct {
    std::string text;
    size_t want;
  } cases[] = {
      {"1", 1},   {" 12 ", 3},      {"\"a\"x", 3},   {"[1, 2] [", 6},
      {"{}}", 2}, {"\t\ntrue1", 6}, {"-0.1e+5,", 7}, {"01", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = SkipValue(c.text);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
}

// The messages are the same as those the reader gives for such texts.
TEST(SkipValueTest, Errors) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "EOF"},
      {" \t\r\n", "EOF"},
      {"[1,", "unexpected EOF"},
      {"{\"a\"", "unexpected EOF"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 2}", "invalid character '2' after object key:value pair"},
      {"{\"a\":1,}",
       "invalid character '}' looking for beginning of object "
       "key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"tru", "unexpected EOF"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = SkipValue(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
}

// A binding's walk: the members of an object in order, with their values
// read or skipped, and the positions it relies on.
TEST(ScannerTest, WalksAnObject) {
  const std::string text =
      R"( {"a": "x\n", "b" : [1, {"c": null}], "d":{}} tail)";
  Scanner s(text);
  ASSERT_TRUE(s.Begin());
  auto kind = s.NextValue();
  ASSERT_TRUE(kind);
  ASSERT_EQ(*kind, ValueKind::kObject);
  auto more = s.OpenObject();
  std::vector<std::string> seen;
  // The loop ends both on an error and on the closing brace; the assertion after it tells the two
  // apart.
  while (more && *more) {
    bool plain = false;
    auto key = s.ReadKey(&plain);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_TRUE(plain);
    auto value = s.NextValue();
    ASSERT_TRUE(value) << value.error().message;
    // NextValue has already passed the white space, so this is the value's first byte.
    const size_t start = s.pos();
    if (*value == ValueKind::kString) {
      auto body = s.ReadString(&plain);
      ASSERT_TRUE(body);
      // The string holds an escape, so its body has to be decoded before use.
      EXPECT_FALSE(plain);
      std::string decoded;
      DecodeString(*body, decoded);
      seen.push_back(std::string(*key) + "=" + decoded);
    } else {
      ASSERT_TRUE(s.SkipValue());
      seen.push_back(std::string(*key) + "=" +
                     text.substr(start, s.pos() - start));
    }
    more = s.NextMember();
  }
  ASSERT_TRUE(more) << more.error().message;
  EXPECT_EQ(seen, (std::vector<std::string>{"a=x\n", "b=[1, {\"c\": null}]",
                                            "d={}"}));
  // The closing brace has been consumed, and nothing beyond it.
  EXPECT_EQ(text.substr(s.pos()), " tail");
}

TEST(ScannerTest, EmptyObjectIsReadWhole) {
  Scanner s("{ }x");
  ASSERT_TRUE(s.NextValue());
  auto more = s.OpenObject();
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  // When OpenObject answers false it has already passed the closing brace, so no NextMember call
  // is needed.
  EXPECT_EQ(s.pos(), 3u);
}

}  // namespace
}  // namespace orvanta::json
