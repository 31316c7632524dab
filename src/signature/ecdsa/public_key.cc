#include "signature/ecdsa/public_key.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "signature/codec.h"
#include "signature/crypto_backend.h"
#include "signature/ecdsa/curve.h"

namespace orvanta::signature::ecdsa {

namespace {

constexpr size_t kCompressedKeyBytes = 33;
constexpr size_t kUncompressedKeyBytes = 65;

// SubtractFieldPrime replaces the 32-byte big-endian `x` by x - p. Only
// called with x >= p, and x < 2^256 < 2p, so one subtraction reduces x.
void SubtractFieldPrime(uint8_t* x) {
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    const int d = x[i] - kFieldPrime[i] - borrow;
    borrow = d < 0 ? 1 : 0;
    x[i] = static_cast<uint8_t>(d + (borrow << 8));
  }
}

}  // namespace

Result<ECDSAPublicKey> decodeSecp256k1PublicKey(
    std::span<const uint8_t> bytes) {
  if (bytes.empty()) {
    return Fail("pubkey string is empty");
  }
  const uint8_t prefix = bytes[0];
  const uint8_t format = prefix & 0xFE;
  const bool want_odd = (prefix & 1) != 0;
  ECDSAPublicKey key;

  if (bytes.size() == kCompressedKeyBytes) {
    if (format != 0x02) {
      return Fail("invalid magic in compressed pubkey string: " +
                  std::to_string(prefix));
    }
    // SEC 1 2.3.4: X enters the arithmetic mod p, so X >= p acts as X - p.
    std::array<uint8_t, kCompressedKeyBytes> buf;
    std::memcpy(buf.data(), bytes.data(), buf.size());
    if (AtLeast(buf.data() + 1, kFieldPrime)) {
      SubtractFieldPrime(buf.data() + 1);
    }
    // With X < p the library fails only when X^3 + 7 has no square root, and
    // picks the root of the parity the prefix asks for. A root of 0 (the one
    // case where no root of the other parity exists) would be a point of
    // order 2, which a group of prime order n has not; so "ybit doesn't
    // match oddness" cannot arise for this form.
    if (!secp256k1_ec_pubkey_parse(Secp256k1Context(), &key.point, buf.data(),
                                   buf.size())) {
      return Fail("invalid square root");
    }
    return key;
  }

  if (bytes.size() != kUncompressedKeyBytes) {
    return Fail("invalid pub key length " + std::to_string(bytes.size()));
  }
  if (format != 0x04 && format != 0x06) {
    return Fail("invalid magic in pubkey str: " + std::to_string(prefix));
  }
  // ANSI X9.62 hybrid form: the prefix carries the parity of Y. The
  // uncompressed prefixes 0x04 and 0x05 carry none.
  if (format == 0x06 && ((bytes[64] & 1) != 0) != want_odd) {
    return Fail("ybit doesn't match oddness");
  }
  if (AtLeast(bytes.data() + 1, kFieldPrime)) {
    return Fail("pubkey X parameter is >= to P");
  }
  if (AtLeast(bytes.data() + 33, kFieldPrime)) {
    return Fail("pubkey Y parameter is >= to P");
  }
  // With X, Y < p the library checks only Y^2 = X^3 + 7 (mod p).
  std::array<uint8_t, kUncompressedKeyBytes> buf;
  std::memcpy(buf.data(), bytes.data(), buf.size());
  buf[0] = 0x04;
  if (!secp256k1_ec_pubkey_parse(Secp256k1Context(), &key.point, buf.data(),
                                 buf.size())) {
    return Fail("pubkey isn't on secp256k1 curve");
  }
  return key;
}

ECDSAKeyCache& ECDSAThreadKeyCache() {
  thread_local ECDSAKeyCache cache(kECDSACachedKeys);
  return cache;
}

Result<ECDSAPublicKey> parsePublicKey(std::string_view keyStr) {
  return parsePublicKey(keyStr, &ECDSAThreadKeyCache());
}

Result<ECDSAPublicKey> parsePublicKey(std::string_view keyStr,
                                      ECDSAKeyCache* cache) {
  // Every valid key fits the array; a longer text is decoded again, into a
  // vector, only for the length in the decoder's message.
  std::array<uint8_t, kUncompressedKeyBytes> buf;
  const auto n = decodeBase64OrHex(keyStr, buf);
  if (!n) {
    return Fail("public key must be base64 or hex encoded");
  }
  if (cache != nullptr &&
      (*n == kCompressedKeyBytes || *n == kUncompressedKeyBytes)) {
    const std::span<const uint8_t> bytes(buf.data(), *n);
    uint64_t hash;
    const ECDSAPublicKey* held = cache->Find(bytes, &hash);
    metrics::CountKeyLookup(metrics::Algorithm::kECDSA, held != nullptr);
    if (held != nullptr) {
      return *held;
    }
    auto key = decodeSecp256k1PublicKey(bytes);
    if (!key) {
      return std::unexpected(Wrap("invalid public key format", key.error()));
    }
    if (ECDSAPublicKey* slot = cache->Insert(bytes, hash)) {
      *slot = *key;
    }
    return key;
  }
  std::vector<uint8_t> longer;
  std::span<const uint8_t> bytes(buf.data(), std::min(*n, buf.size()));
  if (*n > buf.size()) {
    // The same text decoded a moment ago, so this succeeds too.
    longer = decodeBase64OrHex(keyStr).value_or(std::vector<uint8_t>{});
    bytes = longer;
  }
  auto key = decodeSecp256k1PublicKey(bytes);
  if (!key) {
    return std::unexpected(Wrap("invalid public key format", key.error()));
  }
  return key;
}

}  // namespace orvanta::signature::ecdsa
