/*
 * Checks the text FormatDuration gives for a count of nanoseconds, on both sides of each change of
 * unit.
 */
#include "util/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvanta {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDurationTest, ShortestExactForm) {
  constexpr int64_t kUs = 1000;
  constexpr int64_t kMs = 1000 * kUs;
  constexpr int64_t kS = 1000 * kMs;
  constexpr int64_t kMin = 60 * kS;
  constexpr int64_t kH = 60 * kMin;
  struct Case {
    int64_t ns;
    std::string want;
  };
  // Below a minute one unit carries the fraction, without trailing zeros: 12300 ns / 1000 = 12.3
  // µs. From a minute on, the smaller units stay even when zero, as in 1h0m0s. The minimum is the
  // hard case: its magnitude does not fit in int64_t, so plain negation would overflow.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {kUs, "1\u00b5s"},
      {12300, "12.3\u00b5s"},
      {48100, "48.1\u00b5s"},
      {999999, "999.999\u00b5s"},
      {kMs, "1ms"},
      {1503000, "1.503ms"},
      {1000001, "1.000001ms"},
      {999999999, "999.999999ms"},
      {kS, "1s"},
      {2500 * kMs, "2.5s"},
      {kS + 1, "1.000000001s"},
      {59 * kS, "59s"},
      {kMin, "1m0s"},
      {kMin + 2500 * kMs, "1m2.5s"},
      {kH, "1h0m0s"},
      {kH + 250 * kMs, "1h0m0.25s"},
      {25 * kH + 61 * kS, "25h1m1s"},
      {-1500 * kMs, "-1.5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want);
  }
}

}  // namespace
}  // namespace orvanta
