#include "signature/mldsa65/polyvec.h"

#include "signature/mldsa65/kernels.h"

namespace orvanta::signature::mldsa65 {

void polyvecMatrixExpand(PolyVecL mat[kK], const uint8_t rho[kSeedBytes]) {
  constexpr int kEntries = kK * kL;
  // The last batch has two real entries; the other two lanes repeat them
  // into a scratch pair and are dropped.
  Poly scratch[2];
  for (int first = 0; first < kEntries; first += 4) {
    Poly* out[4];
    uint16_t nonce[4];
    for (int j = 0; j < 4; ++j) {
      const int e = first + j < kEntries ? first + j : first + j - 2;
      const int r = e / kL;
      const int s = e % kL;
      nonce[j] = static_cast<uint16_t>((r << 8) | s);
      out[j] = first + j < kEntries ? &mat[r].vec[s] : &scratch[j % 2];
    }
    polyUniform4x(out[0], out[1], out[2], out[3], rho, nonce);
  }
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

bool polyveclChknorm(const PolyVecL* v, int32_t bound) {
  bool bad = false;
  for (int s = 0; s < kL; ++s) {
    bad |= polyChknorm(&v->vec[s], bound);
  }
  return bad;
}

}  // namespace orvanta::signature::mldsa65
