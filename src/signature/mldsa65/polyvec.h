#ifndef ORVANTA_SIGNATURE_MLDSA65_POLYVEC_H_
#define ORVANTA_SIGNATURE_MLDSA65_POLYVEC_H_

#include <cstdint>

#include "signature/mldsa65/params.h"
#include "signature/mldsa65/poly.h"

namespace orvanta::signature::mldsa65 {

// PolyVecL is a vector of l = 5 polynomials (z).
struct PolyVecL {
  Poly vec[kL];
};

// PolyVecK is a vector of k = 6 polynomials (t1, w).
struct PolyVecK {
  Poly vec[kK];
};

// polyvecMatrixExpand sets mat = ExpandA(rho) @[FIPS204, Algorithm 32]: row
// r, column s from SHAKE128(rho ‖ s ‖ r), in the NTT domain with
// coefficients in [0, q). Four entries at a time.
void polyvecMatrixExpand(PolyVecL mat[kK], const uint8_t rho[kSeedBytes]);

// polyvecMatrixExpandAbsorbing is polyvecMatrixExpand that also absorbs the
// leading whole blocks of in[0..len) into `side` (standing at a block
// boundary) in the Keccak slots ExpandA leaves spare: six batches of four
// entries, then two of three entries and a side block per permutation.
// Returns the number of bytes absorbed, a multiple of side's rate; the caller
// absorbs the rest.
[[nodiscard]] size_t polyvecMatrixExpandAbsorbing(PolyVecL mat[kK],
                                                  const uint8_t rho[kSeedBytes],
                                                  Sponge* side,
                                                  const uint8_t* in,
                                                  size_t len);

// polyvecMatrixPointwiseMontgomery sets t_r = sum_s mat[r]_s * v_s * 2^-32
// through kernels().pointwiseAccMontgomery. mat in [0, q), |v| < 16q;
// output |t| < l * q.
void polyvecMatrixPointwiseMontgomery(PolyVecK* t, const PolyVecL mat[kK],
                                      const PolyVecL* v);

// polyveclNtt replaces every polynomial of v by its NTT (|v| < q).
void polyveclNtt(PolyVecL* v);

}  // namespace orvanta::signature::mldsa65

#endif  // ORVANTA_SIGNATURE_MLDSA65_POLYVEC_H_
