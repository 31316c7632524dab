#ifndef ORVANTA_SIGNATURE_MLDSA65_PACKING_H_
#define ORVANTA_SIGNATURE_MLDSA65_PACKING_H_

#include <cstdint>

#include "signature/mldsa65/params.h"
#include "signature/mldsa65/polyvec.h"

namespace orvanta::signature::mldsa65 {

// Hints is the hint vector h: h[r][i] in {0, 1}.
struct Hints {
  uint8_t h[kK][kN];
};

// unpackPk is pkDecode @[FIPS204, Algorithm 23]: rho and t1 (coefficients in
// [0, 2^10)). Every 1952-byte value is a valid encoding.
void unpackPk(uint8_t rho[kSeedBytes], PolyVecK* t1,
              const uint8_t pk[kPublicKeyBytes]);

// unpackSig is sigDecode @[FIPS204, Algorithm 27] with HintBitUnpack
// @[FIPS204, Algorithm 21]. Returns false, leaving the outputs unspecified,
// when the hint encoding is malformed: a count above omega or below the one
// before it, indices not strictly increasing within a polynomial, or a
// non-zero unused index byte. z has coefficients in (-gamma1, gamma1].
// Verification uses unpackSigChknorm; this form stays for the unpacking
// fuzzer and the packing tests, which decode without a norm bound.
[[nodiscard]] bool unpackSig(uint8_t ctilde[kCTildeBytes], PolyVecL* z,
                             Hints* h, const uint8_t sig[kSignatureBytes]);

// unpackSigChknorm is unpackSig that also returns false when some
// coefficient of z has |z_i| >= zBound (zBound <= gamma1 + 1): the norm check
// of @[FIPS204, Algorithm 8, line 13] during decoding.
[[nodiscard]] bool unpackSigChknorm(uint8_t ctilde[kCTildeBytes], PolyVecL* z,
                                    Hints* h,
                                    const uint8_t sig[kSignatureBytes],
                                    int32_t zBound);

// packSig is sigEncode @[FIPS204, Algorithm 26], the inverse of unpackSig,
// for z in (-gamma1, gamma1] and at most omega hints. Verification does not
// use it; tests and the fuzzer do. Returns false when h has more than omega
// ones.
[[nodiscard]] bool packSig(uint8_t sig[kSignatureBytes],
                           const uint8_t ctilde[kCTildeBytes],
                           const PolyVecL* z, const Hints* h);

}  // namespace orvanta::signature::mldsa65

#endif  // ORVANTA_SIGNATURE_MLDSA65_PACKING_H_
