#include "signature/mldsa65/rounding.h"

#include <gtest/gtest.h>

#include "signature/mldsa65/params.h"

namespace orvanta::signature::mldsa65 {
namespace {

// Decompose exactly as @[FIPS204, Algorithm 36] writes it.
int32_t DecomposeDefinition(int32_t* r0, int32_t r) {
  const int32_t alpha = 2 * kGamma2;
  int32_t low = r % alpha;  // r in [0, q)
  if (low > alpha / 2) {
    low -= alpha;
  }
  if (r - low == kQ - 1) {
    *r0 = low - 1;
    return 0;
  }
  *r0 = low;
  return (r - low) / alpha;
}

// UseHint of @[FIPS204, Algorithm 40] with m = 16.
int32_t UseHintDefinition(int32_t r, unsigned h) {
  int32_t r0;
  const int32_t r1 = DecomposeDefinition(&r0, r);
  if (h == 1 && r0 > 0) {
    return (r1 + 1) % 16;
  }
  if (h == 1 && r0 <= 0) {
    return (r1 + 15) % 16;
  }
  return r1;
}

// Every r in [0, q): the inputs are few enough to test them all.
TEST(RoundingTest, DecomposeAndUseHintExhaustive) {
  for (int32_t r = 0; r < kQ; ++r) {
    int32_t r0;
    int32_t want0;
    const int32_t r1 = decompose(&r0, r);
    const int32_t want1 = DecomposeDefinition(&want0, r);
    if (r1 != want1 || r0 != want0) {
      FAIL() << "decompose(" << r << ") = (" << r1 << ", " << r0 << "), want ("
             << want1 << ", " << want0 << ")";
    }
    for (unsigned h = 0; h < 2; ++h) {
      if (useHint(r, h) != UseHintDefinition(r, h)) {
        FAIL() << "useHint(" << r << ", " << h << ") = " << useHint(r, h)
               << ", want " << UseHintDefinition(r, h);
      }
    }
  }
}

// The corner cases by name, for a readable failure.
TEST(RoundingTest, DecomposeCorners) {
  struct Case {
    int32_t r;
    int32_t r1;
    int32_t r0;
  };
  const Case cases[] = {
      {0, 0, 0},
      {kGamma2, 0, kGamma2},
      {kGamma2 + 1, 1, -kGamma2 + 1},
      {kQ - 1, 0, -1},  // r - r0 = q - 1: wraps to r1 = 0
      {kQ - 1 - kGamma2, 15, kGamma2},
      {kQ - kGamma2, 0, -kGamma2},  // the top interval wraps to r1 = 0
  };
  for (const Case& c : cases) {
    int32_t r0;
    EXPECT_EQ(decompose(&r0, c.r), c.r1) << c.r;
    EXPECT_EQ(r0, c.r0) << c.r;
  }
  // The hint wraps round modulo 16 in both directions.
  EXPECT_EQ(useHint(0, 1), 15);
  EXPECT_EQ(useHint(kQ - 1 - kGamma2, 1), 0);
}

}  // namespace
}  // namespace orvanta::signature::mldsa65
