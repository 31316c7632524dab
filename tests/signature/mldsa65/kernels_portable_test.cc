/*
 * Checks the pointwise and rejection-sampling kernels once for each backend that
 * AvailableBackends() lists, reaching them through kernels(). Expected values come from plain
 * 64-bit arithmetic mod q or a scalar loop, and seeded random inputs have corner cases written
 * over their first entries. Arithmetic results are compared as residues after a size check,
 * sampled values exactly.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "signature/mldsa65/backends.h"
#include "signature/mldsa65/kernels.h"
#include "signature/mldsa65/params.h"

namespace orvanta::signature::mldsa65 {
namespace {

int64_t ModQ(int64_t a) { return ((a % kQ) + kQ) % kQ; }

// 2^-32 mod q.
const int64_t kMontInv = [] {
  // (q + 1) / 2 is the inverse of 2, since doubling it gives q + 1. Multiplying by it 32 times
  // gives 2^-32.
  int64_t r = 1;
  const int64_t inv2 = (kQ + 1) / 2;
  for (int i = 0; i < 32; ++i) {
    r = r * inv2 % kQ;
  }
  return r;
}();

class KernelTest : public orvanta::testing::BackendTest {};

TEST_P(KernelTest, PointwiseMontgomery) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int32_t> full(-(16 * kQ - 1), 16 * kQ - 1);
  alignas(32) int32_t a[kN];
  alignas(32) int32_t b[kN];
  alignas(32) int32_t c[kN];
  for (int i = 0; i < kN; ++i) {
    // |a b| < 2^31 q: a below q/8 in size with the full 16q range for b,
    // and the corners of the range in the first few.
    a[i] = full(rng) / 128;
    b[i] = full(rng);
  }
  a[0] = kQ - 1;
  b[0] = 255;
  a[1] = -(16 * kQ - 1) / 128;
  b[1] = 16 * kQ - 1;
  kernels().pointwiseMontgomery(c, a, b);
  for (int i = 0; i < kN; ++i) {
    ASSERT_LT(std::abs(c[i]), kQ) << i;
    // a is widened before the multiplication, as the product does not fit 32 bits.
    ASSERT_EQ(ModQ(c[i]), ModQ(ModQ(int64_t{a[i]} * b[i]) * kMontInv)) << i;
  }
  // In place, c aliasing a.
  std::vector<int32_t> want(c, c + kN);
  kernels().pointwiseMontgomery(a, a, b);
  EXPECT_EQ(std::vector<int32_t>(a, a + kN), want);
}

TEST_P(KernelTest, PointwiseAccMontgomery) {
  std::mt19937 rng(6);
  std::uniform_int_distribution<int32_t> ua(0, kQ - 1);
  std::uniform_int_distribution<int32_t> ub(-(16 * kQ - 1), 16 * kQ - 1);
  alignas(32) int32_t a[kL][kN];
  alignas(32) int32_t b[kL][kN];
  for (int j = 0; j < kL; ++j) {
    for (int i = 0; i < kN; ++i) {
      a[j][i] = ua(rng);
      b[j][i] = ub(rng);
    }
  }
  // Largest products in coefficient 0, both signs in 1.
  for (int j = 0; j < kL; ++j) {
    a[j][0] = kQ - 1;
    b[j][0] = 16 * kQ - 1;
    a[j][1] = kQ - 1;
    b[j][1] = -(16 * kQ - 1);
  }
  // l is the number of rows read, so it may not exceed kL; with l = 1 only row 0 counts.
  for (unsigned l : {1u, 5u}) {
    alignas(32) int32_t c[kN];
    kernels().pointwiseAccMontgomery(c, a, b, l);
    for (int i = 0; i < kN; ++i) {
      int64_t want = 0;
      for (unsigned j = 0; j < l; ++j) {
        want = ModQ(want + ModQ(int64_t{a[j][i]} * b[j][i]));
      }
      ASSERT_LT(std::abs(c[i]), static_cast<int64_t>(l) * kQ) << i;
      ASSERT_EQ(ModQ(c[i]), ModQ(want * kMontInv)) << "l " << l << " i " << i;
    }
  }
}

TEST_P(KernelTest, RejUniform) {
  std::mt19937 rng(8);
  std::vector<uint8_t> buf(840);
  for (auto& v : buf) {
    v = static_cast<uint8_t>(rng());
  }
  // Candidates at q - 1 (kept), q (dropped), 2^23 - 1 (dropped), and one
  // with the top bit set that masks to 0 (kept).
  const uint8_t special[] = {0x00, 0xE0, 0x7F, 0x01, 0xE0, 0x7F,
                             0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80};
  std::copy(std::begin(special), std::end(special), buf.begin());

  // Holds the accepted values of the whole buffer. Sampling keeps their order, so a smaller len or
  // buflen must produce a prefix of this list.
  std::vector<int32_t> want;
  for (size_t i = 0; i + 3 <= buf.size(); i += 3) {
    const int32_t v = (buf[i] | buf[i + 1] << 8 | buf[i + 2] << 16) & 0x7FFFFF;
    if (v < kQ) {
      want.push_back(v);
    }
  }
  // The second and third candidates are dropped, so the fourth, masked to 0, moves up to index 1.
  ASSERT_EQ(want[0], kQ - 1);
  ASSERT_EQ(want[1], 0);

  struct Case {
    unsigned len;
    unsigned buflen;
  };
  // A len of 0 and a buflen of 2 must both yield nothing. 170 bytes hold 56 candidates plus two
  // spare bytes, so the result equals that for 168.
  const Case cases[] = {{kN, 840}, {10, 840}, {0, 840},
                        {kN, 168}, {kN, 2},   {kN, 170}};
  for (const Case& c : cases) {
    SCOPED_TRACE("len " + std::to_string(c.len) + " buflen " +
                 std::to_string(c.buflen));
    // The 8 extra entries keep out[n] a valid index even when n reaches kN, and -1 can never be an
    // accepted value.
    std::vector<int32_t> out(kN + 8, -1);
    const unsigned n =
        kernels().rejUniform(out.data(), c.len, buf.data(), c.buflen);
    size_t available = 0;
    for (size_t i = 0; i + 3 <= c.buflen; i += 3) {
      const int32_t v =
          (buf[i] | buf[i + 1] << 8 | buf[i + 2] << 16) & 0x7FFFFF;
      available += v < kQ;
    }
    const unsigned expect_n =
        static_cast<unsigned>(std::min<size_t>(c.len, available));
    ASSERT_EQ(n, expect_n);
    EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + n),
              std::vector<int32_t>(want.begin(), want.begin() + n));
    // Nothing written past the count.
    EXPECT_EQ(out[n], -1);
  }
}

// The TEST_P bodies run only through this instantiation, so a backend absent from the list is not
// tested here.
INSTANTIATE_TEST_SUITE_P(
    Backends, KernelTest,
    ::testing::ValuesIn(orvanta::testing::AvailableBackends()),
    orvanta::testing::BackendName);

}  // namespace
}  // namespace orvanta::signature::mldsa65
