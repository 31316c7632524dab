#ifndef ORVANTA_SIGNATURE_MLDSA65_H_
#define ORVANTA_SIGNATURE_MLDSA65_H_

#include "signature/verifier.h"

namespace orvanta::signature {

// MLDSA65Verifier is the Verifier for signature type "ml-dsa65". It has no state.
class MLDSA65Verifier final : public Verifier {
 public:
  [[nodiscard]] Result<bool> Verify(
      std::string_view publicKeyStr, std::string_view signatureStr,
      std::span<const uint8_t> message) const override;
};

}  // namespace orvanta::signature

#endif  // ORVANTA_SIGNATURE_MLDSA65_H_
