/*
 * Converts between Unix seconds and HTTP date texts with its own integer calendar arithmetic.
 * Formatting splits the seconds into a day count and a time of day, turns the days into a civil
 * date and fills fixed columns. Parsing tries three layouts with a fresh scanner each, checks the
 * ranges once for whichever matched, and goes back through the day count. The current date's text
 * is cached per thread, so callers on different threads need no lock.
 */
#include "http/http_date.h"

#include <cstring>
#include <ctime>

namespace orvanta::http {

namespace {

// The order matters: FormatHttpDate indexes this table with 0 for Sunday. The parsers only require
// a name to match; the weekday they read plays no part in the result.
constexpr std::string_view kDayNames[7] = {"Sun", "Mon", "Tue", "Wed",
                                           "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDayNames[7] = {
    "Sunday",   "Monday", "Tuesday", "Wednesday",
    "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr",
                                              "May", "Jun", "Jul", "Aug",
                                              "Sep", "Oct", "Nov", "Dec"};

// DaysFromCivil counts the days from 1970-01-01 to the proleptic Gregorian
// date y-m-d (m in 1..12), negative before the epoch.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too: y = -1 gives era -1, not 0, which keeps yearOfEra in
  // 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yearOfEra = y - era * 400;
  // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: April gives 155 / 5
  // = 31, May 308 / 5 = 61.
  const int64_t dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t dayOfEra =
      yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days. For 1970-01-01, era 4 gives 584388 and dayOfEra is
  // 135080; their sum is 719468, so the result is 0.
  return era * 146097 + dayOfEra - 719468;
}

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// CivilFromDays is the inverse of DaysFromCivil.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t dayOfEra = z - era * 146097;
  // The corrections take out the leap days before dividing by 365. Day 1460, the leap day ending
  // year 3, becomes 1459 / 365 = 3; uncorrected it would give year 4.
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear =
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February go back to the calendar year they were taken out of.
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool IsLeapYear(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30,
                                    31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// v must be in 0..99, or a character other than a digit is written.
void Put2(char* out, int v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

// DateScanner walks a date text; every step fails once anything is out of
// place.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}

  // A mismatch leaves pos_ where it was, which lets OneOf and ParseAsctime try another reading at
  // the same place.
  bool Literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) {
      return false;
    }
    pos_ += lit.size();
    return true;
  }

  // Digits reads exactly `n` decimal digits.
  bool Digits(size_t n, int64_t& out) {
    // pos_ never passes the end, so this subtraction cannot wrap.
    if (s_.size() - pos_ < n) {
      return false;
    }
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') {
        return false;
      }
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }

  // OneOf reads one of `names` and stores its index.
  template <size_t N>
  bool OneOf(const std::string_view (&names)[N], int& index) {
    for (size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

struct DateFields {
  int64_t year = 0;
  int64_t day = 0;
  // This is the index OneOf stores, so ParseHttpDate adds 1 before any calendar arithmetic.
  int month = 0;  // 0..11
  int64_t hour = 0;
  int64_t minute = 0;
  int64_t second = 0;
};

// TimeOfDay reads "HH:MM:SS".
bool TimeOfDay(DateScanner& r, DateFields& f) {
  return r.Digits(2, f.hour) && r.Literal(":") && r.Digits(2, f.minute) &&
         r.Literal(":") && r.Digits(2, f.second);
}

// Sun, 06 Nov 1994 08:49:37 GMT
bool ParseImfFixdate(std::string_view text, DateFields& f) {
  DateScanner r(text);
  int weekday = 0;
  return r.OneOf(kDayNames, weekday) && r.Literal(", ") && r.Digits(2, f.day) &&
         r.Literal(" ") && r.OneOf(kMonthNames, f.month) && r.Literal(" ") &&
         r.Digits(4, f.year) && r.Literal(" ") && TimeOfDay(r, f) &&
         r.Literal(" GMT") && r.AtEnd();
}

// Sunday, 06-Nov-94 08:49:37 GMT
bool ParseRfc850(std::string_view text, DateFields& f) {
  DateScanner r(text);
  int weekday = 0;
  if (!(r.OneOf(kLongDayNames, weekday) && r.Literal(", ") &&
        r.Digits(2, f.day) && r.Literal("-") && r.OneOf(kMonthNames, f.month) &&
        r.Literal("-") && r.Digits(2, f.year) && r.Literal(" ") &&
        TimeOfDay(r, f) && r.Literal(" GMT") && r.AtEnd())) {
    return false;
  }
  // A two-digit year: 70 to 99 are the 1900s, the rest the 2000s.
  f.year += f.year >= 70 ? 1900 : 2000;
  return true;
}

// Sun Nov  6 08:49:37 1994
bool ParseAsctime(std::string_view text, DateFields& f) {
  DateScanner r(text);
  int weekday = 0;
  if (!(r.OneOf(kDayNames, weekday) && r.Literal(" ") &&
        r.OneOf(kMonthNames, f.month) && r.Literal(" "))) {
    return false;
  }
  // A one-digit day is padded with a second space: "Nov  6" takes the one-digit branch, "Nov 16"
  // the two-digit one.
  if (!(r.Literal(" ") ? r.Digits(1, f.day) : r.Digits(2, f.day))) {
    return false;
  }
  return r.Literal(" ") && TimeOfDay(r, f) && r.Literal(" ") &&
         r.Digits(4, f.year) && r.AtEnd();
}

}  // namespace

std::optional<HttpDate> FormatHttpDate(int64_t unixSeconds) {
  // Floor division, so times before the epoch land on the right day.
  int64_t days = unixSeconds / 86400;
  int64_t secs = unixSeconds % 86400;
  // For -1, days is 0 and secs -1; they become -1 and 86399, which is Wednesday 1969-12-31 at
  // 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const Civil c = CivilFromDays(days);
  // The year has four columns, and Put2 could not write year / 100 above 99.
  if (c.year < 1 || c.year > 9999) {
    return std::nullopt;
  }
  // 1970-01-01 was a Thursday.
  const int weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
  // The writes below cover offsets 0 to 28 without a gap, so moving one column means moving all
  // that follow.
  HttpDate out;
  char* p = out.chars.data();
  std::memcpy(p, kDayNames[weekday].data(), 3);
  std::memcpy(p + 3, ", ", 2);
  Put2(p + 5, c.day);
  p[7] = ' ';
  std::memcpy(p + 8, kMonthNames[c.month - 1].data(), 3);
  p[11] = ' ';
  Put2(p + 12, static_cast<int>(c.year / 100));
  Put2(p + 14, static_cast<int>(c.year % 100));
  p[16] = ' ';
  Put2(p + 17, static_cast<int>(secs / 3600));
  p[19] = ':';
  Put2(p + 20, static_cast<int>(secs / 60 % 60));
  p[22] = ':';
  Put2(p + 23, static_cast<int>(secs % 60));
  std::memcpy(p + 25, " GMT", 4);
  return out;
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  DateFields f;
  // A failed attempt can leave values in f, but the layout that succeeds assigns all six fields.
  if (!ParseImfFixdate(text, f) && !ParseRfc850(text, f) &&
      !ParseAsctime(text, f)) {
    return std::nullopt;
  }
  // A leap second (60) is accepted and counts as the next second.
  if (f.day < 1 || f.day > DaysInMonth(f.year, f.month + 1) || f.hour > 23 ||
      f.minute > 59 || f.second > 60) {
    return std::nullopt;
  }
  // Sun, 06 Nov 1994 08:49:37 GMT is day 9075 plus 31777 seconds, which makes 784111777.
  return DaysFromCivil(f.year, f.month + 1, static_cast<int>(f.day)) * 86400 +
         f.hour * 3600 + f.minute * 60 + f.second;
}

std::string_view CurrentHttpDate() {
  thread_local std::time_t cachedAt = -1;
  thread_local HttpDate cached;
  const std::time_t now = std::time(nullptr);
  // Testing for a different second, not a later one, also refreshes the text when the clock is set
  // back.
  if (now != cachedAt) {
    if (auto d = FormatHttpDate(now); d) {
      cached = *d;
    }
    // Set even when formatting failed: the earlier text then stays, and the next try waits until
    // the second changes.
    cachedAt = now;
  }
  return cached.text();
}

}  // namespace orvanta::http
