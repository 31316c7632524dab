#ifndef ORVANTA_SIGNATURE_VERIFIER_H_
#define ORVANTA_SIGNATURE_VERIFIER_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "types/types.h"
#include "util/result.h"

namespace orvanta::signature {

class ECDSAVerifier;
class MLDSA65Verifier;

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

// VerificationService picks the verifier by algorithm name. Built once at
// start and read-only afterwards.
class VerificationService {
 public:
  VerificationService(std::unique_ptr<ECDSAVerifier> ecdsa,
                      std::unique_ptr<MLDSA65Verifier> mldsa65);
  // VerificationService dispatches to verifiers owned elsewhere, which must
  // outlive it; for tests that watch what the service passes on.
  VerificationService(const Verifier& ecdsa, const Verifier& mldsa65);
  ~VerificationService();
  VerificationService(const VerificationService&) = delete;
  VerificationService& operator=(const VerificationService&) = delete;

  // VerifySignedMessage dispatches on msg.SignatureType ("ecdsa" or
  // "ml-dsa65", exact) and returns the verifier's result unchanged; any other
  // name fails with "unsupported signature type: <name>".
  [[nodiscard]] Result<bool> VerifySignedMessage(
      const types::SignedMessage& msg) const;

 private:
  std::unique_ptr<ECDSAVerifier> ecdsaVerifier_;
  std::unique_ptr<MLDSA65Verifier> mldsa65Verifier_;
  // What dispatch calls: the owned verifiers, or those of the test overload.
  const Verifier* ecdsa_;
  const Verifier* mldsa65_;
};

// NewVerificationService returns a service holding one verifier of each
// algorithm. It cannot fail.
std::unique_ptr<VerificationService> NewVerificationService();

// decodeBase64OrHex decodes `text` as standard padded base64 (CR and LF
// skipped, non-canonical final bits accepted) and, only if that fails, as hex
// of even length. The error carries no message of its own worth showing:
// callers report their own words.
[[nodiscard]] Result<std::vector<uint8_t>> decodeBase64OrHex(
    std::string_view text);

// decodeBase64 is the base64 half of decodeBase64OrHex, on its own.
[[nodiscard]] Result<std::vector<uint8_t>> decodeBase64(std::string_view text);

// decodeHex is the hex half of decodeBase64OrHex, on its own.
[[nodiscard]] Result<std::vector<uint8_t>> decodeHex(std::string_view text);

}  // namespace orvanta::signature

#endif  // ORVANTA_SIGNATURE_VERIFIER_H_
