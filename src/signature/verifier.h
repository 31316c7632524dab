#ifndef ORVANTA_SIGNATURE_VERIFIER_H_
#define ORVANTA_SIGNATURE_VERIFIER_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "signature/codec.h"  // decodeBase64OrHex, for the verifiers
#include "types/types.h"
#include "util/result.h"

namespace orvanta::signature {

// Verifier is one signature algorithm.
class Verifier {
 public:
  virtual ~Verifier() = default;

  // Verify checks `signatureStr` over `message` under `publicKeyStr`.
  // Returns true for a valid signature, false for a signature that was
  // checked and is not valid, and an error (meant for the client) when the
  // texts could not be decoded and nothing was checked.
  [[nodiscard]] virtual Result<bool> Verify(
      std::string_view publicKeyStr, std::string_view signatureStr,
      std::span<const uint8_t> message) const = 0;
};

class ECDSAVerifier;

// VerificationService picks the verifier by algorithm name. Built once at
// start and read-only afterwards.
class VerificationService {
 public:
  // VerificationService dispatches to `ecdsa` and `mldsa65`, which must
  // outlive it: those of NewVerificationService, or a test's own.
  VerificationService(const Verifier& ecdsa, const Verifier& mldsa65);
  VerificationService(const VerificationService&) = delete;
  VerificationService& operator=(const VerificationService&) = delete;

  // VerifySignedMessage dispatches on msg.SignatureType ("ecdsa" or
  // "ml-dsa65", exact) and returns the verifier's result unchanged; any other
  // name fails with "unsupported signature type: <name>".
  [[nodiscard]] Result<bool> VerifySignedMessage(
      const types::SignedMessage& msg) const;

  // batchECDSA is the ECDSA verifier when it is ours (ECDSAVerifier), whose
  // final check may be done in a batch (ECDSAVerifier::Prepare); null for
  // another (a test's own), which answers only through
  // VerifySignedMessage.
  const ECDSAVerifier* batchECDSA() const { return batchECDSA_; }

 private:
  const Verifier& ecdsa_;
  const Verifier& mldsa65_;
  const ECDSAVerifier* batchECDSA_;
};

// NewVerificationService returns a service over the process's one
// ECDSAVerifier and one MLDSA65Verifier, built on the first call and kept
// until the process ends; both are stateless, so every service may share
// them. It cannot fail.
std::unique_ptr<VerificationService> NewVerificationService();

}  // namespace orvanta::signature

#endif  // ORVANTA_SIGNATURE_VERIFIER_H_
