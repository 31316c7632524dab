#include "signature/mldsa65/kernels.h"

namespace orvanta::signature::mldsa65 {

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

const Kernels* active = nullptr;

}  // namespace

const Kernels& kernels() {
  // Filled once; NewVerificationService calls this before any request.
  static const Kernels* chosen = Select();
  return active != nullptr ? *active : *chosen;
}

void setKernelsForTesting(const Kernels& k) { active = &k; }

}  // namespace orvanta::signature::mldsa65
