/*
 * Expands the matrix A from its seed and multiplies it by a vector. A caller fills mat with one of
 * the expand functions, puts v through polyveclNtt, then calls polyvecMatrixPointwiseMontgomery,
 * which needs both operands in the NTT domain. The plain expansion is the absorbing one without a
 * side sponge.
 */
#include "signature/mldsa65/polyvec.h"

#include "signature/mldsa65/kernels.h"

namespace orvanta::signature::mldsa65 {

void polyvecMatrixExpand(PolyVecL mat[kK], const uint8_t rho[kSeedBytes]) {
  static_cast<void>(
      polyvecMatrixExpandAbsorbing(mat, rho, nullptr, nullptr, 0));
}

size_t polyvecMatrixExpandAbsorbing(PolyVecL mat[kK],
                                    const uint8_t rho[kSeedBytes], Sponge* side,
                                    const uint8_t* in, size_t len) {
  // The 30 entries in order of (r, s): 24 in batches of four, the last six
  // in batches of three.
  constexpr int kEntries = kK * kL;
  constexpr int kQuads = 6;
  static_assert(kEntries == 4 * kQuads + 2 * 3);
  // Entries run row by row: e = 13 gives r = 2, s = 3 and nonce 0x0203.
  const auto entry = [&](int e, uint16_t* nonce) {
    const int r = e / kL;
    const int s = e % kL;
    *nonce = static_cast<uint16_t>((r << 8) | s);
    return &mat[r].vec[s];
  };
  uint16_t nonce[4];
  for (int first = 0; first < 4 * kQuads; first += 4) {
    Poly* const a0 = entry(first, &nonce[0]);
    Poly* const a1 = entry(first + 1, &nonce[1]);
    Poly* const a2 = entry(first + 2, &nonce[2]);
    Poly* const a3 = entry(first + 3, &nonce[3]);
    polyUniform4x(a0, a1, a2, a3, rho, nonce);
  }
  const size_t rate = side != nullptr ? side->rate() : 1;
  size_t absorbed = 0;
  for (int first = 4 * kQuads; first < kEntries; first += 3) {
    Poly* const a0 = entry(first, &nonce[0]);
    Poly* const a1 = entry(first + 1, &nonce[1]);
    Poly* const a2 = entry(first + 2, &nonce[2]);
    // Offers only the whole blocks still left: of 1952 bytes at rate 136 the first batch is
    // offered 14, and if it takes 5, the second is offered (1952 - 680) / 136 = 9.
    const size_t blocks = side != nullptr ? (len - absorbed) / rate : 0;
    absorbed += rate * polyUniform3x(a0, a1, a2, rho, nonce, side,
                                     in + absorbed, blocks);
  }
  return absorbed;
}

void polyvecMatrixPointwiseMontgomery(PolyVecK* t, const PolyVecL mat[kK],
                                      const PolyVecL* v) {
  const auto acc = kernels().pointwiseAccMontgomery;
  for (int r = 0; r < kK; ++r) {
    acc(t->vec[r].coeffs, &mat[r].vec[0].coeffs, &v->vec[0].coeffs, kL);
  }
}

void polyveclNtt(PolyVecL* v) {
  for (int s = 0; s < kL; ++s) {
    polyNtt(&v->vec[s]);
  }
}

}  // namespace orvanta::signature::mldsa65
