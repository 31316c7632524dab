#include "signature/mldsa65.h"

namespace orvanta::signature {

// Placeholder until the verifier lands: an error, never a verdict.
Result<bool> MLDSA65Verifier::Verify(std::string_view, std::string_view,
                          std::span<const uint8_t>) const {
  return Fail("ml-dsa65 verification is not available");
}

}  // namespace orvanta::signature
