#ifndef ORVANTA_SIGNATURE_MLDSA65_REDUCE_H_
#define ORVANTA_SIGNATURE_MLDSA65_REDUCE_H_

#include <cstdint>

#include "signature/mldsa65/params.h"

namespace orvanta::signature::mldsa65 {

// q^-1 mod 2^32.
inline constexpr int32_t kQInv = 58728449;
static_assert(static_cast<uint32_t>(kQInv) * static_cast<uint32_t>(kQ) == 1u);

// montgomeryReduce returns r = a * 2^-32 mod q with -q < r < q, for
// -2^31 * q <= a < 2^31 * q.
inline int32_t montgomeryReduce(int64_t a) {
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(a) *
                                         static_cast<uint32_t>(kQInv));
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * kQ) >> 32);
}

// reduce32 returns r = a mod q with -6283008 <= r <= 6283008, for
// a <= 2^31 - 2^22 - 1.
inline int32_t reduce32(int32_t a) {
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// caddq adds q to a negative a: maps (-q, q) onto [0, q).
inline int32_t caddq(int32_t a) { return a + ((a >> 31) & kQ); }

// freeze returns the representative of a mod q in [0, q).
inline int32_t freeze(int32_t a) { return caddq(reduce32(a)); }

}  // namespace orvanta::signature::mldsa65

#endif  // ORVANTA_SIGNATURE_MLDSA65_REDUCE_H_
