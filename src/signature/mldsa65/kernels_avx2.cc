#include "signature/mldsa65/kernels_avx2.h"

#include "signature/mldsa65/kernels.h"

namespace orvanta::signature::mldsa65 {

namespace {

constexpr Kernels kAvx2{
    .name = "avx2",
    .keccakF1600 = avx2::keccakF1600,
    .keccakF1600x4 = avx2::keccakF1600x4,
    .ntt = avx2::ntt,
    .invnttToMont = avx2::invnttToMont,
    .pointwiseMontgomery = avx2::pointwiseMontgomery,
    .pointwiseAccMontgomery = avx2::pointwiseAccMontgomery,
    .rejUniform = avx2::rejUniform,
    .useHint = avx2::useHint,
    .zUnpackChknorm = avx2::zUnpackChknorm,
    .t1Unpack = avx2::t1Unpack,
};

}  // namespace

// The kernels are built with -mavx2 -mbmi2 -mpopcnt, and the scalar Keccak
// also uses BMI1, so all four features must be present.
const Kernels* avx2Kernels() {
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt")) {
    return &kAvx2;
  }
  return nullptr;
}

}  // namespace orvanta::signature::mldsa65
