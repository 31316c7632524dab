#include "signature/ecdsa/verifier.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "signature/crypto_backend.h"
#include "signature/ecdsa/curve.h"

namespace orvanta::signature {

namespace ecdsa {

namespace {

// ToScalar writes `v` as 32 big-endian bytes to `out` when 0 < v < n, the
// range SEC 1 4.1.4 step 1 demands; otherwise returns false.
bool ToScalar(std::span<const uint8_t> v, uint8_t* out) {
  const auto first =
      std::find_if(v.begin(), v.end(), [](uint8_t b) { return b != 0; });
  const size_t len = static_cast<size_t>(v.end() - first);
  if (len == 0 || len > 32) {
    return false;
  }
  std::memset(out, 0, 32 - len);
  std::memcpy(out + 32 - len, &*first, len);
  return !AtLeast(out, kGroupOrder);
}

}  // namespace

bool verifyWithSecp256k1(const ECDSAPublicKey& pubKey,
                         const SignatureInteger& r, const SignatureInteger& s,
                         std::span<const uint8_t, 32> hash) {
  // SEC 1 4.1.4 step 1: r and s in [1, n - 1], checked on the raw values.
  std::array<uint8_t, 64> compact;
  if (!ToScalar(r.Bytes(), compact.data()) ||
      !ToScalar(s.Bytes(), compact.data() + 32)) {
    return false;
  }
  const secp256k1_context* ctx = Secp256k1Context();
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ecdsa_signature_parse_compact(ctx, &sig, compact.data())) {
    return false;
  }
  // The library accepts only low s; (r, s) and (r, n - s) are equally
  // valid ECDSA signatures, so take the low one.
  secp256k1_ecdsa_signature_normalize(ctx, &sig, &sig);
  return secp256k1_ecdsa_verify(ctx, &sig, hash.data(), &pubKey.point) == 1;
}

}  // namespace ecdsa

ECDSAVerifier::ECDSAVerifier() {
  InitCryptoBackend();
  ecdsa::InitBatchKernel();
}

namespace {

// Decoded is what a verify reads from the texts before the curve.
struct Decoded {
  ecdsa::ECDSAPublicKey key;
  ecdsa::ECDSASignature sig;
  std::array<uint8_t, 32> hash;
};

// Decode decodes the key, then the signature, then takes the digest; a bad
// key is reported even when the signature is bad too.
Result<void> Decode(std::string_view publicKeyStr,
                    std::string_view signatureStr,
                    std::span<const uint8_t> message, Decoded& out) {
  const auto key = ecdsa::parsePublicKey(publicKeyStr);
  if (!key) {
    return std::unexpected(Wrap("failed to parse public key", key.error()));
  }
  out.key = *key;
  auto sig = ecdsa::parseSignature(signatureStr);
  if (!sig) {
    return std::unexpected(Wrap("failed to parse signature", sig.error()));
  }
  out.sig = *sig;
  if (!Sha256(message, out.hash)) {
    return Fail("failed to compute message digest");
  }
  return {};
}

}  // namespace

Result<bool> ECDSAVerifier::Verify(std::string_view publicKeyStr,
                                   std::string_view signatureStr,
                                   std::span<const uint8_t> message) const {
  Decoded d;
  if (auto ok = Decode(publicKeyStr, signatureStr, message, d); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return ecdsa::verifyWithSecp256k1(d.key, d.sig.r, d.sig.s, d.hash);
}

Result<std::optional<ecdsa::EcdsaJob>> ECDSAVerifier::Prepare(
    std::string_view publicKeyStr, std::string_view signatureStr,
    std::span<const uint8_t> message) const {
  Decoded d;
  if (auto ok = Decode(publicKeyStr, signatureStr, message, d); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::optional<ecdsa::EcdsaJob> job;
  job.emplace();
  if (!ecdsa::PrepareJob(d.key, d.sig.r, d.sig.s, d.hash, *job)) {
    job.reset();
  }
  return job;
}

}  // namespace orvanta::signature
