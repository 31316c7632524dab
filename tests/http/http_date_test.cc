/*
 * Checks the conversion between Unix seconds and HTTP date text in both directions. FormatHttpDate
 * is compared with fixed strings, tried just outside its range, and compared with the C library on
 * random times, whose text must also parse back to the same second. ParseHttpDate is given three
 * accepted layouts and a set of malformed texts, for which it returns nullopt.
 */
#include "http/http_date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>

namespace orvanta::http {
namespace {

TEST(FormatHttpDate, KnownDates) {
  struct Case {
    int64_t seconds;
    std::string want;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const auto got = FormatHttpDate(c.seconds);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text(), c.want);
  }
}

// The last two KnownDates cases are the first second of year 1 and the last of year 9999; one
// second beyond either gives no value.
TEST(FormatHttpDate, OutsideFourDigitYears) {
  EXPECT_FALSE(FormatHttpDate(253402300800).has_value());
  EXPECT_FALSE(FormatHttpDate(-62135596801).has_value());
}

// The C library's gmtime is the oracle; every formatted date parses back.
TEST(FormatHttpDate, AgreesWithGmtimeAndRoundTrips) {
  std::mt19937_64 rng(7);
  // The range runs from the start of 1900 to the start of 2100, so it covers negative times and
  // the leap day of 2000.
  std::uniform_int_distribution<int64_t> dist(-2208988800, 4102444800);
  for (int i = 0; i < 5000; ++i) {
    const int64_t t = dist(rng);
    SCOPED_TRACE(t);
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    char want[64];
    // %a and %b follow the locale; the "C" locale a program starts in gives the English names
    // wanted here.
    std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    const auto got = FormatHttpDate(t);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->text(), want);
    ASSERT_EQ(ParseHttpDate(got->text()), t);
  }
}

TEST(ParseHttpDate, Forms) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<int64_t> want;
  };
  // A two-digit year takes its century from the parser: 94 is read as 1994 and 26 as 2026. Second
  // 60 is accepted and counts on into the next minute: 08:49:37 is 784111777, and 23 seconds more
  // make 784111800, which is 08:50:00.
  const Case cases[] = {
      {"imf", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"rfc850 2000s", "Thursday, 01-Jan-26 00:00:00 GMT", 1767225600},
      {"asctime", "Sun Nov  6 08:49:37 1994", 784111777},
      {"asctime two digits", "Thu Jan 01 00:00:00 2026", 1767225600},
      {"leap day", "Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"leap second", "Sun, 06 Nov 1994 08:49:60 GMT", 784111800},
      {"no leap day in 1900", "Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"31 April", "Thu, 31 Apr 2020 00:00:00 GMT", std::nullopt},
      {"day zero", "Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"minute 60", "Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"one-digit day", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"other zone", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"lower-case day", "sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"bad month", "Sun, 06 Nav 1994 08:49:37 GMT", std::nullopt},
      {"trailing space", "Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"truncated", "Sun, 06 Nov 1994 08:49", std::nullopt},
      {"unix seconds", "784111777", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseHttpDate(c.text), c.want);
  }
}

}  // namespace
}  // namespace orvanta::http
