#ifndef ORVANTA_SIGNATURE_ECDSA_VERIFIER_H_
#define ORVANTA_SIGNATURE_ECDSA_VERIFIER_H_

// ECDSAVerifier, the Verifier for "ecdsa", and its final check.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "signature/ecdsa/batch.h"
#include "signature/ecdsa/public_key.h"
#include "signature/ecdsa/signature.h"
#include "signature/verifier.h"
#include "util/result.h"

namespace orvanta::signature {

// ECDSAVerifier is the Verifier for signature type "ecdsa": ECDSA over
// secp256k1 with one SHA-256 of the message as the digest. It has no state;
// one instance serves every request at the same time.
class ECDSAVerifier final : public Verifier {
 public:
  // The constructor sets up the process-wide secp256k1 context and digest,
  // and the batch kernel's tables (ecdsa::InitBatchKernel), so that the
  // first request does not pay for them.
  ECDSAVerifier();

  // Verify decodes the key (ecdsa::parsePublicKey), then the signature
  // (ecdsa::parseSignature), then checks the signature over SHA-256(message)
  // (ecdsa::verifyWithSecp256k1). Returns true or false for a signature that
  // was checked; an error ("failed to parse public key: ...", "failed to
  // parse signature: ...") when a text could not be decoded. A bad key is
  // reported even when the signature is bad too.
  [[nodiscard]] Result<bool> Verify(
      std::string_view publicKeyStr, std::string_view signatureStr,
      std::span<const uint8_t> message) const override;

  // Prepare does what Verify does before the curve: the same decoding and
  // digest, then the range check of r and s (ecdsa::PrepareJob). Returns
  // the job for ecdsa::VerifyBatch, whose verdict is then Verify's;
  // nothing when r or s is out of range (Verify's false); or Verify's
  // error, word for word.
  [[nodiscard]] Result<std::optional<ecdsa::EcdsaJob>> Prepare(
      std::string_view publicKeyStr, std::string_view signatureStr,
      std::span<const uint8_t> message) const;
};

namespace ecdsa {

// verifyWithSecp256k1 checks (r, s) against `hash` under `pubKey` (SEC 1
// 4.1.4). r or s of zero or not below the group order is false; any other
// s is accepted, high or low. It has no error of its own.
[[nodiscard]] bool verifyWithSecp256k1(const ECDSAPublicKey& pubKey,
                                       const SignatureInteger& r,
                                       const SignatureInteger& s,
                                       std::span<const uint8_t, 32> hash);

}  // namespace ecdsa

}  // namespace orvanta::signature

#endif  // ORVANTA_SIGNATURE_ECDSA_VERIFIER_H_
