#include "signature/mldsa65.h"

#include <optional>
#include <string>

#include "signature/mldsa65/verify.h"

namespace orvanta::signature {

namespace {

// DecodeExact decodes `text` into all of `out`. Fails with "<what> must be
// base64 or hex encoded" or "invalid ML-DSA65 <what> size: expected <n>
// bytes, got <m>".
std::optional<Error> DecodeExact(std::string_view text, std::span<uint8_t> out,
                                 std::string_view what) {
  const auto n = decodeBase64OrHex(text, out);
  if (!n) {
    return Error{std::string(what) + " must be base64 or hex encoded"};
  }
  if (*n != out.size()) {
    return Error{"invalid ML-DSA65 " + std::string(what) + " size: expected " +
                 std::to_string(out.size()) + " bytes, got " +
                 std::to_string(*n)};
  }
  return std::nullopt;
}

}  // namespace

// Both parsers decode straight into the array of their one result object
// and return that object on every path, so it is built in place and never
// copied.

Result<MLDSA65PublicKey> MLDSA65Verifier::parsePublicKey(
    std::string_view keyStr) {
  Result<MLDSA65PublicKey> key(std::in_place);
  if (auto e = DecodeExact(keyStr, key->encoded, "public key")) {
    key = std::unexpected(std::move(*e));
  }
  // pkDecode accepts every 1952-byte value; the core unpacks it when it
  // verifies.
  return key;
}

Result<MLDSA65Signature> MLDSA65Verifier::parseSignature(
    std::string_view sigStr) {
  Result<MLDSA65Signature> sig(std::in_place);
  if (auto e = DecodeExact(sigStr, sig->encoded, "signature")) {
    sig = std::unexpected(std::move(*e));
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
