#include "signature/mldsa65.h"

#include <string>

#include "signature/mldsa65/verify.h"

namespace orvanta::signature {

namespace {

using mldsa65::kPublicKeyBytes;
using mldsa65::kSignatureBytes;

}  // namespace

// Both parsers decode straight into the array of their one result object
// and return that object on every path, so it is built in place and never
// copied.

Result<MLDSA65PublicKey> MLDSA65Verifier::parsePublicKey(
    std::string_view keyStr) {
  Result<MLDSA65PublicKey> key(std::in_place);
  const auto n = decodeBase64OrHex(keyStr, key->encoded);
  if (!n) {
    key = Fail("public key must be base64 or hex encoded");
  } else if (*n != kPublicKeyBytes) {
    key = Fail("invalid ML-DSA65 public key size: expected " +
               std::to_string(kPublicKeyBytes) + " bytes, got " +
               std::to_string(*n));
  }
  // pkDecode accepts every 1952-byte value; the core unpacks it when it
  // verifies.
  return key;
}

Result<MLDSA65Signature> MLDSA65Verifier::parseSignature(
    std::string_view sigStr) {
  Result<MLDSA65Signature> sig(std::in_place);
  const auto n = decodeBase64OrHex(sigStr, sig->encoded);
  if (!n) {
    sig = Fail("signature must be base64 or hex encoded");
  } else if (*n != kSignatureBytes) {
    sig = Fail("invalid ML-DSA65 signature size: expected " +
               std::to_string(kSignatureBytes) + " bytes, got " +
               std::to_string(*n));
  }
  return sig;
}

Result<bool> MLDSA65Verifier::Verify(std::string_view publicKeyStr,
                                     std::string_view signatureStr,
                                     std::span<const uint8_t> message) const {
  const auto key = parsePublicKey(publicKeyStr);
  if (!key) {
    return std::unexpected(Wrap("failed to parse public key", key.error()));
  }
  const auto sig = parseSignature(signatureStr);
  if (!sig) {
    return std::unexpected(Wrap("failed to parse signature", sig.error()));
  }
  // The service always verifies in pure mode with the empty context.
  return mldsa65::verify(key->encoded, sig->encoded, message,
                         std::span<const uint8_t>());
}

}  // namespace orvanta::signature
