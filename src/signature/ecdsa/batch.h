#ifndef ORVANTA_SIGNATURE_ECDSA_BATCH_H_
#define ORVANTA_SIGNATURE_ECDSA_BATCH_H_

// ECDSA verification of several signatures at once: eight lanes of AVX-512
// IFMA where the CPU has it, libsecp256k1 one by one otherwise.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "signature/ecdsa/public_key.h"
#include "signature/ecdsa/signature.h"

namespace orvanta::signature::ecdsa {

// EcdsaJob is one signature ready for the kernel: r and s already checked
// to lie in [1, n-1].
struct EcdsaJob {
  ECDSAPublicKey key;              // as parsePublicKey gives it (public_key.h)
  std::array<uint8_t, 32> r;       // big-endian
  std::array<uint8_t, 32> s;       // big-endian
  std::array<uint8_t, 32> digest;  // SHA-256 of the message
};

// PrepareJob fills `out` from a decoded key, signature integers and digest;
// returns false when r or s is 0 or not below n (the verdict is then false
// and the job never enters a batch).
[[nodiscard]] bool PrepareJob(const ECDSAPublicKey& key,
                              const SignatureInteger& r,
                              const SignatureInteger& s,
                              std::span<const uint8_t, 32> digest,
                              EcdsaJob& out);

// VerifyBatch writes verdicts[i] for jobs[i] (equal sizes, any count): with
// the IFMA kernel, groups of 2-8 go to the lanes and a single job to
// libsecp256k1; without IFMA, or when the scalar path is forced, each job
// goes to libsecp256k1. Its verdicts equal verifyWithSecp256k1's for every
// input.
void VerifyBatch(std::span<const EcdsaJob> jobs, std::span<bool> verdicts);

// BatchKernelName tells which path VerifyBatch takes ("avx512ifma" or
// "scalar"), for the start-up line and tests.
std::string_view BatchKernelName();

// InitBatchKernel makes the lanes' tables of G now (256 points through
// libsecp256k1, a few milliseconds once per process) where VerifyBatch will
// use the lanes, so that no request pays for them; otherwise, and when
// called again, it does nothing. Thread-safe.
void InitBatchKernel();

// kBackendEnv names the environment variable that forces the scalar path
// when set to "scalar"; read once, at the first call of VerifyBatch or
// BatchKernelName.
inline constexpr char kBackendEnv[] = "ORVANTA_ECDSA_BACKEND";

// SelectBatchKernel is the choice behind BatchKernelName: "scalar" when
// `env` (the variable's value, or null when unset) is "scalar" or the CPU
// lacks IFMA, else "avx512ifma".
std::string_view SelectBatchKernel(const char* env, bool cpu_has_ifma);

// ForceScalarForTesting(true) sends VerifyBatch down the scalar path (and
// BatchKernelName says "scalar") until it is called with false.
void ForceScalarForTesting(bool force);

// VerifyOnLanes verifies 1 to 8 jobs on the IFMA lanes as one batch,
// whatever their count, each lane the kernel flags again by libsecp256k1,
// and writes verdicts[i] (and flagged[i] when `flagged` is not empty: the
// lane was verified again). Returns false, writing nothing, where the CPU
// lacks IFMA or jobs.size() is not 1 to 8.
[[nodiscard]] bool VerifyOnLanes(std::span<const EcdsaJob> jobs,
                                 std::span<bool> verdicts,
                                 std::span<bool> flagged = {});

// VerifyJobWithSecp256k1 is verifyWithSecp256k1 on a job.
[[nodiscard]] bool VerifyJobWithSecp256k1(const EcdsaJob& job);

}  // namespace orvanta::signature::ecdsa

#endif  // ORVANTA_SIGNATURE_ECDSA_BATCH_H_
