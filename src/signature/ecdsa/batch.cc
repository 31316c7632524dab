#include "signature/ecdsa/batch.h"

#include <algorithm>
#include <cstring>

#include "signature/ecdsa/curve.h"
#include "signature/ecdsa/verifier.h"

namespace orvanta::signature::ecdsa {

namespace {

// ToScalar writes `v` as 32 big-endian bytes to `out` when 0 < v < n.
bool ToScalar(const SignatureInteger& v, std::array<uint8_t, 32>& out) {
  const auto bytes = v.Bytes();
  const auto first = std::find_if(bytes.begin(), bytes.end(),
                                  [](uint8_t b) { return b != 0; });
  const size_t len = static_cast<size_t>(bytes.end() - first);
  if (len == 0 || len > out.size()) {
    return false;
  }
  std::memset(out.data(), 0, out.size() - len);
  std::memcpy(out.data() + out.size() - len, &*first, len);
  return !AtLeast(out.data(), kGroupOrder);
}

SignatureInteger FromScalar(const std::array<uint8_t, 32>& v) {
  SignatureInteger out;
  std::memcpy(out.bytes.data(), v.data(), v.size());
  out.size = static_cast<uint8_t>(v.size());
  return out;
}

}  // namespace

bool PrepareJob(const ECDSAPublicKey& key, const SignatureInteger& r,
                const SignatureInteger& s, std::span<const uint8_t, 32> digest,
                EcdsaJob& out) {
  if (!ToScalar(r, out.r) || !ToScalar(s, out.s)) {
    return false;
  }
  out.key = key;
  std::copy(digest.begin(), digest.end(), out.digest.begin());
  return true;
}

// The scalar kernel: each job through libsecp256k1, one after another.
void VerifyBatch(std::span<const EcdsaJob> jobs, std::span<bool> verdicts) {
  for (size_t i = 0; i < jobs.size(); ++i) {
    const EcdsaJob& job = jobs[i];
    verdicts[i] = verifyWithSecp256k1(job.key, FromScalar(job.r),
                                      FromScalar(job.s), job.digest);
  }
}

std::string_view BatchKernelName() { return "scalar"; }

}  // namespace orvanta::signature::ecdsa
