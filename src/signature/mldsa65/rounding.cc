#include "signature/mldsa65/rounding.h"

#include "signature/mldsa65/params.h"

namespace orvanta::signature::mldsa65 {

static_assert(kGamma2 == (kQ - 1) / 32, "decompose assumes gamma2 = (q-1)/32");

int32_t decompose(int32_t* r0, int32_t r) {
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

int32_t useHint(int32_t r, unsigned hint) {
  int32_t r0;
  const int32_t r1 = decompose(&r0, r);
  if (hint == 0) {
    return r1;
  }
  if (r0 > 0) {
    return (r1 + 1) & 15;
  }
  return (r1 - 1) & 15;
}

}  // namespace orvanta::signature::mldsa65
