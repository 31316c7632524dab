#include "signature/mldsa65/kernels.h"

namespace orvanta::signature::mldsa65 {

// Defined in kernels_portable.cc.
extern const Kernels kPortableKernels;

namespace {

const Kernels* Select() {
  // The CPU model may not be read yet when this runs, among the static
  // initialisers.
  __builtin_cpu_init();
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
