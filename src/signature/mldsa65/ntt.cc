#include "signature/mldsa65/ntt.h"

#include "signature/mldsa65/reduce.h"

namespace orvanta::signature::mldsa65 {

namespace {

// 2^64 / 256 mod q: the final scaling of the inverse NTT, chosen so that one
// Montgomery reduction leaves the factor 2^32 in the result.
constexpr int32_t kInvNScaledMont =
    toMontCentered(toMontCentered(powModQ(kN, kQ - 2)));

}  // namespace

void nttPortable(int32_t a[kN]) {
  // Each layer adds at most q to the bound: |a_i| < q + 8q after 8 layers.
  unsigned k = 0;
  for (unsigned len = 128; len >= 1; len >>= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const int64_t zeta = kZetas[++k];
      for (unsigned j = start; j < start + len; ++j) {
        const int32_t t = montgomeryReduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

void invnttToMontPortable(int32_t a[kN]) {
  // The sums double per layer with no reduction: |a_i| < 2^8 q < 2^31 at the
  // end, and the differences are reduced below q after every layer.
  unsigned k = kN;
  for (unsigned len = 1; len < kN; len <<= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const int64_t zeta = -kZetas[--k];
      for (unsigned j = start; j < start + len; ++j) {
        const int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = montgomeryReduce(zeta * (t - a[j + len]));
      }
    }
  }
  for (unsigned j = 0; j < kN; ++j) {
    a[j] = montgomeryReduce(int64_t{kInvNScaledMont} * a[j]);
  }
}

}  // namespace orvanta::signature::mldsa65
