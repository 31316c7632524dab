/*
 * Checks the scalar reductions on edge values and, for the two wider ones, 100000 seeded random
 * inputs. Each result must have the right residue, judged by the reference Mod, and lie in its
 * promised range.
 */
#include "signature/mldsa65/reduce.h"

#include <gtest/gtest.h>

#include <random>

#include "signature/mldsa65/reference.h"

namespace orvanta::signature::mldsa65 {
namespace {

using orvanta::test::ref::Mod;

TEST(ReduceTest, MontgomeryReduce) {
  const int64_t bound = (int64_t{1} << 31) * kQ;
  // The bound is open above: a = 2^31 q would give r = q.
  std::vector<int64_t> inputs = {0,   1,      -1,        kQ,
                                 -kQ, -bound, bound - 1, -bound + 1};
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<int64_t> dist(-bound, bound - 1);
  for (int i = 0; i < 100000; ++i) {
    inputs.push_back(dist(rng));
  }
  for (int64_t a : inputs) {
    const int32_t r = montgomeryReduce(a);
    ASSERT_LT(std::abs(r), kQ) << a;
    // r * 2^32 = a mod q.
    ASSERT_EQ(Mod(r) * orvanta::test::ref::kMont % kQ, Mod(a)) << a;
  }
}

TEST(ReduceTest, Reduce32AndFreeze) {
  // The largest input tested, 2^31 - 1 - 2^22; the range is not symmetric, as it reaches down to
  // INT32_MIN.
  const int32_t top = INT32_MAX - (1 << 22);
  std::vector<int32_t> inputs = {0, 1, -1, kQ, -kQ, kQ - 1, top, INT32_MIN};
  std::mt19937 rng(4);
  std::uniform_int_distribution<int32_t> dist(INT32_MIN, top);
  for (int i = 0; i < 100000; ++i) {
    inputs.push_back(dist(rng));
  }
  for (int32_t a : inputs) {
    const int32_t r = reduce32(a);
    ASSERT_LE(std::abs(r), 6283008) << a;
    ASSERT_EQ(Mod(r), Mod(a)) << a;
    ASSERT_EQ(freeze(a), Mod(a)) << a;
  }
}

TEST(ReduceTest, Caddq) {
  // Negative inputs gain q, so -1 gives q - 1, while 0 and positive ones must come back unchanged.
  for (int32_t a : {-(kQ - 1), -1, 0, 1, kQ - 1}) {
    EXPECT_EQ(caddq(a), Mod(a)) << a;
  }
}

}  // namespace
}  // namespace orvanta::signature::mldsa65
