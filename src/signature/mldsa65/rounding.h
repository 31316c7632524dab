#ifndef ORVANTA_SIGNATURE_MLDSA65_ROUNDING_H_
#define ORVANTA_SIGNATURE_MLDSA65_ROUNDING_H_

#include <cstdint>

#include "signature/mldsa65/params.h"

namespace orvanta::signature::mldsa65 {

static_assert(kGamma2 == (kQ - 1) / 32, "decompose assumes gamma2 = (q-1)/32");

// Both functions are branch-free and inline so that loops over a polynomial
// vectorise.

// decompose splits r in [0, q) into r = r1 * 2 gamma2 + r0 mod q with
// -gamma2 < r0 <= gamma2 and r1 in [0, 15] @[FIPS204, Algorithm 36],
// returning r1 and storing r0 (the case r - r0 = q - 1 gives r1 = 0 and
// r0 - 1).
inline int32_t decompose(int32_t* r0, int32_t r) {
  // r1 = round(r / (2 gamma2)) with 2 gamma2 = 523776 = 1023 * 2^9: first
  // ceil(r / 128), then multiply by 1025 / 2^22 ~ 1 / 4092 with rounding;
  // exact for every r in [0, q). The top value 16 wraps to 0.
  int32_t r1 = (r + 127) >> 7;
  r1 = (r1 * 1025 + (1 << 21)) >> 22;
  r1 &= 15;
  int32_t low = r - r1 * 2 * kGamma2;
  // Above (q - 1) / 2 the remainder belongs to the wrapped r1 = 0: subtract q.
  low -= (((kQ - 1) / 2 - low) >> 31) & kQ;
  *r0 = low;
  return r1;
}

// useHint returns the high bits of r in [0, q), moved by one step (mod 16)
// towards the sign of its low bits where hint is 1 @[FIPS204, Algorithm 40];
// hint is 0 or 1.
inline int32_t useHint(int32_t r, unsigned hint) {
  int32_t r0;
  const int32_t r1 = decompose(&r0, r);
  // +1 for r0 > 0, -1 for r0 <= 0 (|r0| <= gamma2, so -r0 cannot overflow).
  const int32_t step = -2 * ((-r0) >> 31) - 1;
  return (r1 + (step & -static_cast<int32_t>(hint))) & 15;
}

}  // namespace orvanta::signature::mldsa65

#endif  // ORVANTA_SIGNATURE_MLDSA65_ROUNDING_H_
