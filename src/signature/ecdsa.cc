#include "signature/ecdsa.h"

namespace orvanta::signature {

// Placeholder until the verifier lands: an error, never a verdict.
Result<bool> ECDSAVerifier::Verify(std::string_view, std::string_view,
                          std::span<const uint8_t>) const {
  return Fail("ecdsa verification is not available");
}

}  // namespace orvanta::signature
