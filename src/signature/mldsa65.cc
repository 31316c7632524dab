#include "signature/mldsa65.h"

#include <string>

#include "signature/mldsa65/params.h"
#include "signature/mldsa65/verify.h"

namespace orvanta::signature {

namespace {

using mldsa65::kPublicKeyBytes;
using mldsa65::kSignatureBytes;

}  // namespace

Result<MLDSA65PublicKey> MLDSA65Verifier::parsePublicKey(
    std::string_view keyStr) {
  auto bytes = decodeBase64OrHex(keyStr);
  if (!bytes) {
    return Fail("public key must be base64 or hex encoded");
  }
  if (bytes->size() != kPublicKeyBytes) {
    return Fail("invalid ML-DSA65 public key size: expected " +
                std::to_string(kPublicKeyBytes) + " bytes, got " +
                std::to_string(bytes->size()));
  }
  // pkDecode accepts every 1952-byte value; the core unpacks it when it
  // verifies.
  return MLDSA65PublicKey{std::move(*bytes)};
}

Result<std::vector<uint8_t>> MLDSA65Verifier::parseSignature(
    std::string_view sigStr) {
  auto bytes = decodeBase64OrHex(sigStr);
  if (!bytes) {
    return Fail("signature must be base64 or hex encoded");
  }
  if (bytes->size() != kSignatureBytes) {
    return Fail("invalid ML-DSA65 signature size: expected " +
                std::to_string(kSignatureBytes) + " bytes, got " +
                std::to_string(bytes->size()));
  }
  return bytes;
}

Result<bool> MLDSA65Verifier::Verify(std::string_view publicKeyStr,
                                     std::string_view signatureStr,
                                     std::span<const uint8_t> message) const {
  auto key = parsePublicKey(publicKeyStr);
  if (!key) {
    return std::unexpected(Wrap("failed to parse public key", key.error()));
  }
  auto sig = parseSignature(signatureStr);
  if (!sig) {
    return std::unexpected(Wrap("failed to parse signature", sig.error()));
  }
  // The service always verifies in pure mode with the empty context.
  return mldsa65::verify(
      std::span<const uint8_t, kPublicKeyBytes>(key->encoded.data(),
                                                kPublicKeyBytes),
      std::span<const uint8_t, kSignatureBytes>(sig->data(), kSignatureBytes),
      message, std::span<const uint8_t>());
}

}  // namespace orvanta::signature
