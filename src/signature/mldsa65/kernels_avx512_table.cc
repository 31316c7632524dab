// The table of the AVX-512VL backend. This file is built for the baseline
// CPU, not for AVX-512 (its name does not end in _avx512.cc): the CPU check
// in avx512Kernels() runs before anyone knows the features are there.

#include "signature/mldsa65/kernels.h"
#include "signature/mldsa65/kernels_avx512.h"

namespace orvanta::signature::mldsa65 {

// avx512Kernels builds its table from the AVX2 one, replacing the x4
// permutation; keccak_avx512.cc is compiled with -mavx512f -mavx512vl on top
// of the AVX2 flags. The single permutation stays the AVX2 one, on general
// registers: the x4 kernel run on one state is no faster than it.
const Kernels* avx512Kernels() {
  const Kernels* avx2 = avx2Kernels();
  if (avx2 == nullptr || !__builtin_cpu_supports("avx512f") ||
      !__builtin_cpu_supports("avx512vl")) {
    return nullptr;
  }
  static const Kernels table = [avx2] {
    Kernels k = *avx2;
    k.name = "avx512";
    k.keccakF1600x4 = avx512::keccakF1600x4;
    return k;
  }();
  return &table;
}

}  // namespace orvanta::signature::mldsa65
