#ifndef ORVANTA_SIGNATURE_MLDSA65_KERNELS_AVX512_H_
#define ORVANTA_SIGNATURE_MLDSA65_KERNELS_AVX512_H_

#include <cstdint>

// The kernels that the AVX-512VL backend (avx512Kernels()) adds to the AVX2
// ones, with the contracts of the matching entries of Kernels (kernels.h).
// They are compiled for AVX2 with AVX-512F and AVX-512VL and must be reached
// only through avx512Kernels(), which checks the CPU.
// Declarations only: nothing here may be inline, since an AVX-512-compiled
// copy could be picked by the linker for other callers.
namespace orvanta::signature::mldsa65::avx512 {

void keccakF1600x4(uint64_t state[100]);

}  // namespace orvanta::signature::mldsa65::avx512

#endif  // ORVANTA_SIGNATURE_MLDSA65_KERNELS_AVX512_H_
