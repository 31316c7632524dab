#ifndef ORVANTA_SIGNATURE_MLDSA65_ROUNDING_H_
#define ORVANTA_SIGNATURE_MLDSA65_ROUNDING_H_

#include <cstdint>

namespace orvanta::signature::mldsa65 {

// decompose splits r in [0, q) into r = r1 * 2 gamma2 + r0 mod q with
// -gamma2 < r0 <= gamma2 and r1 in [0, 15] @[FIPS204, Algorithm 36],
// returning r1 and storing r0 (the case r - r0 = q - 1 gives r1 = 0 and
// r0 - 1).
int32_t decompose(int32_t* r0, int32_t r);

// useHint returns the high bits of r in [0, q), moved by one step (mod 16)
// towards the sign of its low bits where hint is 1 @[FIPS204, Algorithm 40].
int32_t useHint(int32_t r, unsigned hint);

}  // namespace orvanta::signature::mldsa65

#endif  // ORVANTA_SIGNATURE_MLDSA65_ROUNDING_H_
