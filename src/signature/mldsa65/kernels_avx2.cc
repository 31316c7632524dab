#include "signature/mldsa65/kernels.h"

namespace orvanta::signature::mldsa65 {

// No AVX2 backend yet: every CPU takes the portable one.
const Kernels* avx2Kernels() { return nullptr; }

}  // namespace orvanta::signature::mldsa65
