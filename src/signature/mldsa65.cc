#include "signature/mldsa65.h"

#include <optional>
#include <string>

#include "metrics/metrics.h"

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

MLDSA65KeyCache& MLDSA65ThreadKeyCache() {
  thread_local MLDSA65KeyCache cache(kMLDSA65CachedKeys);
  return cache;
}

bool verifyCached(MLDSA65KeyCache* cache,
                  std::span<const uint8_t, mldsa65::kPublicKeyBytes> pk,
                  std::span<const uint8_t, mldsa65::kSignatureBytes> sig,
                  std::span<const uint8_t> message) {
  // The cheap rejections first, as the uncached verify does.
  mldsa65::SignatureParts parts;
  if (!mldsa65::decodeSignature(&parts, sig)) {
    return false;
  }
  uint64_t hash;
  const mldsa65::ExpandedPublicKey* key = cache->Find(pk, &hash);
  metrics::CountKeyLookup(metrics::Algorithm::kMLDSA65, key != nullptr);
  if (key == nullptr) {
    mldsa65::ExpandedPublicKey* fresh = cache->Insert(pk, hash);
    if (fresh == nullptr) {
      // Not admitted (yet): verify as if nothing were kept.
      return mldsa65::verifyDecoded(pk, &parts, message,
                                    std::span<const uint8_t>());
    }
    mldsa65::expandPublicKey(fresh, pk);
    key = fresh;
  }
  return mldsa65::verifyExpanded(*key, &parts, message,
                                 std::span<const uint8_t>());
}

// Both parsers decode straight into the array of their one result object
// and return that object on every path, so it is built in place and never
// copied.

Result<MLDSA65PublicKey> MLDSA65Verifier::parsePublicKey(
    std::string_view keyStr) {
  Result<MLDSA65PublicKey> key(std::in_place);
  if (auto e = DecodeExact(keyStr, key->encoded, "public key")) {
    key = std::unexpected(std::move(*e));
  }
  // pkDecode accepts every 1952-byte value; verification unpacks it, or
  // finds it expanded in the thread's cache.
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
  return verifyCached(&MLDSA65ThreadKeyCache(), key->encoded, sig->encoded,
                      message);
}

}  // namespace orvanta::signature
