#ifndef ORVANTA_SIGNATURE_MLDSA65_NTT_H_
#define ORVANTA_SIGNATURE_MLDSA65_NTT_H_

#include <array>
#include <cstdint>

#include "signature/mldsa65/params.h"

namespace orvanta::signature::mldsa65 {

// The 512th root of unity of @[FIPS204, Section 7.5].
inline constexpr int32_t kZeta = 1753;

// powModQ returns base^exp mod q in [0, q).
constexpr int32_t powModQ(int64_t base, uint32_t exp) {
  int64_t r = 1;
  base %= kQ;
  while (exp > 0) {
    if (exp & 1) {
      r = r * base % kQ;
    }
    base = base * base % kQ;
    exp >>= 1;
  }
  return static_cast<int32_t>(r);
}

// bitRev8 reverses the 8 bits of k.
constexpr unsigned bitRev8(unsigned k) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) {
    r |= ((k >> i) & 1) << (7 - i);
  }
  return r;
}

// toMontCentered returns a * 2^32 mod q in (-q/2, q/2].
constexpr int32_t toMontCentered(int64_t a) {
  int64_t m = ((a % kQ + kQ) % kQ) * ((int64_t{1} << 32) % kQ) % kQ;
  if (m > kQ / 2) {
    m -= kQ;
  }
  return static_cast<int32_t>(m);
}

// kZetas[k] = zeta^bitRev8(k) times 2^32 mod q, centred: the twiddle factors
// of @[FIPS204, Appendix B] in Montgomery form, so that a Montgomery product
// with them is an exact product with zeta^bitRev8(k).
inline constexpr std::array<int32_t, kN> kZetas = [] {
  std::array<int32_t, kN> z{};
  for (unsigned k = 0; k < kN; ++k) {
    z[k] = toMontCentered(powModQ(kZeta, bitRev8(k)));
  }
  return z;
}();

// nttPortable is the NTT of @[FIPS204, Algorithm 41] in place. Input
// |a_i| < q; output |a_i| < 9q.
void nttPortable(int32_t a[kN]);

// invnttToMontPortable is 2^32 times the inverse NTT of
// @[FIPS204, Algorithm 42] in place. Input |a_i| < q; output |a_i| < q.
void invnttToMontPortable(int32_t a[kN]);

}  // namespace orvanta::signature::mldsa65

#endif  // ORVANTA_SIGNATURE_MLDSA65_NTT_H_
