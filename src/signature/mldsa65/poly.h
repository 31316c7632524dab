#ifndef ORVANTA_SIGNATURE_MLDSA65_POLY_H_
#define ORVANTA_SIGNATURE_MLDSA65_POLY_H_

#include <cstddef>
#include <cstdint>

#include "signature/mldsa65/fips202.h"
#include "signature/mldsa65/params.h"

namespace orvanta::signature::mldsa65 {

// Poly is an element of R_q = Z_q[X] / (X^256 + 1), or its NTT, as 256
// coefficients (not necessarily reduced; each function states its bounds).
struct alignas(32) Poly {
  int32_t coeffs[kN];
};
static_assert(sizeof(Poly) == kN * sizeof(int32_t));

// polyNtt replaces a by its NTT. Input |a_i| < q; output |a_i| < 16q.
void polyNtt(Poly* a);

// polyInvnttToMont replaces a by 2^32 times its inverse NTT. Input
// |a_i| < q; output |a_i| < q.
void polyInvnttToMont(Poly* a);

// polyPointwiseMontgomery sets c = a * b * 2^-32 coefficient-wise (NTT
// domain). Input |a_i * b_i| < 2^31 q; output |c_i| < q.
void polyPointwiseMontgomery(Poly* c, const Poly* a, const Poly* b);

// polySub sets c = a - b without reduction.
void polySub(Poly* c, const Poly* a, const Poly* b);

// polyReduce maps every coefficient to |a_i| <= 6283008 (a_i mod q).
void polyReduce(Poly* a);

// polyShiftl multiplies every coefficient by 2^d; input 0 <= a_i < 2^10.
void polyShiftl(Poly* a);

// polyUniform4x fills the four polynomials with RejNTTPoly of seed ‖ nonce_j
// @[FIPS204, Algorithm 30]: nonce_j as two bytes, low byte first (column s,
// then row r). Coefficients in [0, q). Runs the four SHAKE128 instances
// together through the x4 Keccak and kernels().rejUniform.
void polyUniform4x(Poly* a0, Poly* a1, Poly* a2, Poly* a3,
                   const uint8_t seed[kSeedBytes], const uint16_t nonce[4]);

// polyUniform3x is polyUniform4x for three polynomials; the fourth Keccak
// slot meanwhile absorbs whole blocks of sideIn (at most sideBlocks) into
// side, as Shake128x4 describes. Returns the number of blocks absorbed, at
// most 5; side may be null when sideBlocks is 0.
size_t polyUniform3x(Poly* a0, Poly* a1, Poly* a2,
                     const uint8_t seed[kSeedBytes], const uint16_t nonce[3],
                     Sponge* side, const uint8_t* sideIn, size_t sideBlocks);

// polyChallenge sets c = SampleInBall(ctilde) @[FIPS204, Algorithm 29]: 49
// coefficients of +-1, the rest 0.
void polyChallenge(Poly* c, const uint8_t ctilde[kCTildeBytes]);

// polyUseHint sets b_i = UseHint(h_i, a_i) for a_i in [0, q), h_i in {0, 1}
// @[FIPS204, Algorithm 40]; b_i in [0, 15].
void polyUseHint(Poly* b, const Poly* a, const uint8_t h[kN]);

// polyt1Unpack decodes 10-bit coefficients @[FIPS204, Algorithm 19].
void polyt1Unpack(Poly* r, const uint8_t a[kPolyT1PackedBytes]);

// polyzUnpackChknorm decodes z @[FIPS204, Algorithm 19 with
// BitUnpack(gamma1 - 1, gamma1)], coefficients in (-gamma1, gamma1], and in
// the same pass checks the norm: returns true when some |z_i| >= bound,
// bound <= gamma1 + 1 (with gamma1 + 1 it never does).
[[nodiscard]] bool polyzUnpackChknorm(Poly* r,
                                      const uint8_t a[kPolyZPackedBytes],
                                      int32_t bound);

// polyzPack is the inverse of the decoding of polyzUnpackChknorm, for
// coefficients in (-gamma1, gamma1] @[FIPS204, Algorithm 17].
void polyzPack(uint8_t r[kPolyZPackedBytes], const Poly* a);

// polyw1Pack encodes coefficients in [0, 15] as 4 bits each
// @[FIPS204, Algorithm 16].
void polyw1Pack(uint8_t r[kPolyW1PackedBytes], const Poly* a);

}  // namespace orvanta::signature::mldsa65

#endif  // ORVANTA_SIGNATURE_MLDSA65_POLY_H_
