#ifndef ORVANTA_SIGNATURE_ECDSA_BATCH_H_
#define ORVANTA_SIGNATURE_ECDSA_BATCH_H_

// Verifying many ECDSA signatures in one call: the job a request decodes to
// and the batch verifier.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "signature/ecdsa/public_key.h"
#include "signature/ecdsa/signature.h"

namespace orvanta::signature::ecdsa {

// EcdsaJob is one signature to verify: the decoded key, r and s as 32
// big-endian bytes each in [1, n - 1], and the 32-byte digest.
struct EcdsaJob {
  ECDSAPublicKey key;
  std::array<uint8_t, 32> r;
  std::array<uint8_t, 32> s;
  std::array<uint8_t, 32> digest;
};

// PrepareJob fills `out` from a decoded key, signature and digest. Returns
// false, leaving `out` unspecified, when r or s is outside [1, n - 1]
// (SEC 1 4.1.4 step 1): such a signature is invalid and never verified.
[[nodiscard]] bool PrepareJob(const ECDSAPublicKey& key,
                              const SignatureInteger& r,
                              const SignatureInteger& s,
                              std::span<const uint8_t, 32> digest,
                              EcdsaJob& out);

// VerifyBatch sets verdicts[i] to whether jobs[i] is a valid signature, for
// any number of jobs; `verdicts` is at least as long as `jobs`. Each verdict
// is what verifyWithSecp256k1 gives for the same inputs.
void VerifyBatch(std::span<const EcdsaJob> jobs, std::span<bool> verdicts);

// BatchKernelName names the kernel VerifyBatch runs on this CPU:
// "avx512ifma" or "scalar".
std::string_view BatchKernelName();

}  // namespace orvanta::signature::ecdsa

#endif  // ORVANTA_SIGNATURE_ECDSA_BATCH_H_
