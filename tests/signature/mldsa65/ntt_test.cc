/*
 * Runs the forward and inverse NTT kernels of each available backend on fixed and random
 * polynomials. Forward output is compared with a quadratic evaluation, and the inverse is checked
 * by composing it with the forward transform. The kernels work in place and may return negative or
 * unreduced representatives, so size bounds are asserted on the raw values and equality only on
 * residues mod q. The inverse leaves a factor 2^32, which the expected values carry too.
 */
#include "signature/mldsa65/ntt.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "signature/mldsa65/backends.h"
#include "signature/mldsa65/kernels.h"
#include "signature/mldsa65/params.h"

namespace orvanta::signature::mldsa65 {
namespace {

using Coeffs = std::array<int32_t, kN>;

// The remainder takes the sign of a, so q is added before the second reduction: -1 becomes q - 1,
// and q becomes 0.
int64_t ModQ(int64_t a) { return ((a % kQ) + kQ) % kQ; }

// Naive NTT: output i is w evaluated at zeta^(2 bitRev8(i) + 1)
// @[FIPS204, Section 7.5].
Coeffs NaiveNtt(const Coeffs& w) {
  Coeffs out{};
  for (unsigned i = 0; i < kN; ++i) {
    const int64_t root = powModQ(kZeta, 2 * bitRev8(i) + 1);
    int64_t acc = 0;
    int64_t x = 1;
    for (unsigned j = 0; j < kN; ++j) {
      // Both factors are below q < 2^23, so the product stays under 2^46 and int64_t cannot
      // overflow.
      acc = (acc + ModQ(w[j]) * x) % kQ;
      x = x * root % kQ;
    }
    out[i] = static_cast<int32_t>(acc);
  }
  return out;
}

struct Input {
  std::string name;
  Coeffs coeffs;
};

std::vector<Input> Inputs() {
  std::vector<Input> in;
  in.push_back({"zero", Coeffs{}});
  for (int k : {0, 1, 255}) {
    Coeffs c{};
    c[k] = 1;
    in.push_back({"x^" + std::to_string(k), c});
  }
  Coeffs extreme{};
  for (int i = 0; i < kN; ++i) {
    // Largest magnitudes with alternating signs, so that sums and differences inside the
    // butterflies grow in both directions.
    extreme[i] = (i % 2 == 0) ? kQ - 1 : -(kQ - 1);
  }
  in.push_back({"+-(q-1)", extreme});
  std::mt19937 rng(1);
  std::uniform_int_distribution<int32_t> dist(-(kQ - 1), kQ - 1);
  for (int r = 0; r < 3; ++r) {
    Coeffs c;
    for (auto& v : c) {
      v = dist(rng);
    }
    in.push_back({"random " + std::to_string(r), c});
  }
  return in;
}

class NttTest : public orvanta::testing::BackendTest {};

TEST_P(NttTest, MatchesNaiveNtt) {
  for (const Input& in : Inputs()) {
    SCOPED_TRACE(in.name);
    // The kernel overwrites its argument, so it gets a copy and in.coeffs remains for the expected
    // value.
    alignas(32) Coeffs a = in.coeffs;
    kernels().ntt(a.data());
    const Coeffs want = NaiveNtt(in.coeffs);
    for (int i = 0; i < kN; ++i) {
      ASSERT_LT(std::abs(a[i]), 16 * kQ) << "coefficient " << i;
      ASSERT_EQ(ModQ(a[i]), want[i]) << "coefficient " << i;
    }
  }
}

// invnttToMont(ntt(a)) = 2^32 a mod q, with output below q.
TEST_P(NttTest, InverseRoundTrip) {
  const int64_t mont = (int64_t{1} << 32) % kQ;
  for (const Input& in : Inputs()) {
    SCOPED_TRACE(in.name);
    alignas(32) Coeffs a = in.coeffs;
    kernels().ntt(a.data());
    // The inverse takes |a_i| < q: reduce the NTT output first.
    for (auto& v : a) {
      v = static_cast<int32_t>(ModQ(v));
    }
    kernels().invnttToMont(a.data());
    for (int i = 0; i < kN; ++i) {
      ASSERT_LT(std::abs(a[i]), kQ) << "coefficient " << i;
      ASSERT_EQ(ModQ(a[i]), ModQ(ModQ(in.coeffs[i]) * mont))
          << "coefficient " << i;
    }
  }
}

// The inverse on inputs of full size |a_i| = q - 1 stays within bounds (the
// sums grow to 256 (q - 1) unreduced).
TEST_P(NttTest, InverseExtremeInput) {
  alignas(32) Coeffs a;
  a.fill(kQ - 1);
  Coeffs want = a;
  kernels().invnttToMont(a.data());
  // Forward again: ntt(invnttToMont(a)) = 2^32 a.
  kernels().ntt(a.data());
  const int64_t mont = (int64_t{1} << 32) % kQ;
  for (int i = 0; i < kN; ++i) {
    // mont is int64_t, which widens the product before it could overflow 32 bits.
    ASSERT_EQ(ModQ(a[i]), ModQ(want[i] * mont)) << "coefficient " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Backends, NttTest,
    ::testing::ValuesIn(orvanta::testing::AvailableBackends()),
    orvanta::testing::BackendName);

}  // namespace
}  // namespace orvanta::signature::mldsa65
