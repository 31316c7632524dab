/*
 * Checks that AppendDecimal adds a number's digits behind existing text, from zero up to the
 * largest uint64_t.
 */
#include "util/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace orvanta {
namespace {

TEST(AppendDecimalTest, AppendsDigitsAfterWhatIsThere) {
  struct Case {
    uint64_t v;
    std::string want;
  };
  const Case cases[] = {
      {0, "x=0"},
      {9, "x=9"},
      {10, "x=10"},
      {1000000007, "x=1000000007"},
      {UINT64_MAX, "x=18446744073709551615"},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string shows that nothing is overwritten.
    std::string out = "x=";
    AppendDecimal(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace orvanta
