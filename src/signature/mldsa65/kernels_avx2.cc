// The table of the AVX2 backend. Data only: avx2Kernels() in kernels.cc,
// built for the baseline CPU, checks the CPU before handing it out.

#include "signature/mldsa65/kernels_avx2.h"

#include "signature/mldsa65/kernels.h"

namespace orvanta::signature::mldsa65 {

// Not in the unnamed namespace: kernels.cc hands out its address.
extern const Kernels kAvx2Kernels;
constexpr Kernels kAvx2Kernels{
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

}  // namespace orvanta::signature::mldsa65
