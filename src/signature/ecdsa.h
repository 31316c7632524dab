#ifndef ORVANTA_SIGNATURE_ECDSA_H_
#define ORVANTA_SIGNATURE_ECDSA_H_

#include "signature/verifier.h"

namespace orvanta::signature {

// ECDSAVerifier is the Verifier for signature type "ecdsa". It has no state.
class ECDSAVerifier final : public Verifier {
 public:
  [[nodiscard]] Result<bool> Verify(
      std::string_view publicKeyStr, std::string_view signatureStr,
      std::span<const uint8_t> message) const override;
};

}  // namespace orvanta::signature

#endif  // ORVANTA_SIGNATURE_ECDSA_H_
