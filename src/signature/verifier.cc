/*
 * Routes a signed message to one of two verifiers by its algorithm name. The service only borrows
 * its verifiers; NewVerificationService lends it process-wide ones. Decoding the key and signature
 * texts is left to the chosen verifier.
 */
#include "signature/verifier.h"

#include <string>

#include "signature/ecdsa/verifier.h"
#include "signature/mldsa65.h"

namespace orvanta::signature {

// The pointer form of dynamic_cast yields null for another Verifier type instead of throwing.
VerificationService::VerificationService(const Verifier& ecdsa,
                                         const Verifier& mldsa65)
    : ecdsa_(ecdsa),
      mldsa65_(mldsa65),
      batchECDSA_(dynamic_cast<const ECDSAVerifier*>(&ecdsa)) {}

Result<bool> VerificationService::VerifySignedMessage(
    const types::SignedMessage& msg) const {
  const Verifier* verifier = nullptr;
  if (msg.SignatureType == types::kSignatureTypeECDSA) {
    verifier = &ecdsa_;
  } else if (msg.SignatureType == types::kSignatureTypeMLDSA65) {
    verifier = &mldsa65_;
  } else {
    return Fail("unsupported signature type: " + msg.SignatureType);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(msg.Payload.data());
  return verifier->Verify(msg.PublicKey, msg.Signature,
                          std::span<const uint8_t>(bytes, msg.Payload.size()));
}

std::unique_ptr<VerificationService> NewVerificationService() {
  // Static, so the service's references outlast this call; concurrent first calls still construct
  // each once.
  static const ECDSAVerifier ecdsa;
  static const MLDSA65Verifier mldsa65;
  return std::make_unique<VerificationService>(ecdsa, mldsa65);
}

}  // namespace orvanta::signature
