// The choice of kernel backend: which tables this CPU may run, and the one in
// use. Built for the baseline CPU, so it runs safely before the features are
// known.

#include "signature/mldsa65/kernels.h"

#include "signature/mldsa65/kernels_avx512.h"
#include "util/cpu.h"

namespace orvanta::signature::mldsa65 {

// Defined in kernels_portable.cc and kernels_avx2.cc.
extern const Kernels kPortableKernels;
extern const Kernels kAvx2Kernels;

const Kernels* avx2Kernels() {
  return HostCpuFeatures().avx2 ? &kAvx2Kernels : nullptr;
}

// The AVX-512VL backend is the AVX2 one with the x4 permutation replaced.
// The single permutation stays the AVX2 one, on general registers: the x4
// kernel run on one state is no faster than it.
const Kernels* avx512Kernels() {
  if (!HostCpuFeatures().avx512vl) {
    return nullptr;
  }
  static const Kernels table = [] {
    Kernels k = kAvx2Kernels;
    k.name = "avx512";
    k.keccakF1600x4 = avx512::keccakF1600x4;
    return k;
  }();
  return &table;
}

namespace {

const Kernels* Select() {
  if (const Kernels* k = avx512Kernels()) {
    return k;
  }
  if (const Kernels* k = avx2Kernels()) {
    return k;
  }
  return &portableKernels();
}

// The portable table from the start (constant initialisation), then the
// chosen one, set by this file's static initialiser before main runs; so
// reading it costs one load and no guard, and code run by other static
// initialisers still finds a valid table.
const Kernels* active = &kPortableKernels;
[[maybe_unused]] const bool selected = (active = Select(), true);

}  // namespace

const Kernels& kernels() { return *active; }

void setKernelsForTesting(const Kernels& k) { active = &k; }

}  // namespace orvanta::signature::mldsa65
