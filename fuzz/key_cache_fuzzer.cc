// The verifiers with their key caches in front, against the paths that keep
// nothing. Input: one byte of mode (low bit: 0 ML-DSA-65, 1 ECDSA; the
// rest: how many steps, at most 31), three bytes per step, then the data.
// ML-DSA-65 data: 3309 signature bytes, 1952 key bytes (zero-padded), the
// message. ECDSA data: the key bytes (33 or 65 are the decodable lengths).
// Each step takes one of four keys (the data's key, or it with one byte
// changed at a position the step names) through a cache of two entries,
// so keys are admitted, hit and pushed out. Invariant: every cached
// verdict, point and message is the uncached one.

#include <secp256k1.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "signature/crypto_backend.h"
#include "signature/ecdsa/public_key.h"
#include "signature/mldsa65.h"

using namespace orvanta::signature;
using mldsa65::kPublicKeyBytes;
using mldsa65::kSignatureBytes;

namespace {

constexpr size_t kStepBytes = 3;

// Variant returns `base` with byte (pos % size) xored with k, k in 0..3.
std::vector<uint8_t> Variant(const std::vector<uint8_t>& base,
                             const uint8_t* step) {
  std::vector<uint8_t> key = base;
  const unsigned k = step[0] & 3;
  if (k != 0 && !key.empty()) {
    key[(step[1] | step[2] << 8) % key.size()] ^= static_cast<uint8_t>(k);
  }
  return key;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Outcome is a decoded key's uncompressed point, or its error message.
std::string Outcome(const orvanta::Result<ecdsa::ECDSAPublicKey>& key) {
  if (!key) {
    return "error: " + key.error().message;
  }
  std::array<uint8_t, 65> out;
  size_t len = out.size();
  if (!secp256k1_ec_pubkey_serialize(Secp256k1Context(), out.data(), &len,
                                     &key->point, SECP256K1_EC_UNCOMPRESSED)) {
    std::abort();
  }
  return std::string(out.begin(), out.begin() + len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const bool ecdsaMode = (data[0] & 1) != 0;
  size_t steps = data[0] >> 3;
  ++data;
  --size;
  if (steps * kStepBytes > size) {
    steps = size / kStepBytes;
  }
  const uint8_t* step = data;
  data += steps * kStepBytes;
  size -= steps * kStepBytes;

  if (ecdsaMode) {
    static ecdsa::ECDSAKeyCache cache(2);
    const std::vector<uint8_t> base(data, data + std::min<size_t>(size, 80));
    for (size_t i = 0; i < steps; ++i, step += kStepBytes) {
      const std::string text = Hex(Variant(base, step));
      if (Outcome(ecdsa::parsePublicKey(text, &cache)) !=
          Outcome(ecdsa::parsePublicKey(text, nullptr))) {
        std::abort();
      }
    }
    return 0;
  }

  std::array<uint8_t, kSignatureBytes> sig = {};
  const size_t sigLen = std::min(size, kSignatureBytes);
  std::memcpy(sig.data(), data, sigLen);
  data += sigLen;
  size -= sigLen;
  std::vector<uint8_t> base(kPublicKeyBytes, 0);
  const size_t keyLen = std::min(size, kPublicKeyBytes);
  std::memcpy(base.data(), data, keyLen);
  data += keyLen;
  size -= keyLen;
  const std::span<const uint8_t> msg(data, size);

  static MLDSA65KeyCache cache(2);
  for (size_t i = 0; i < steps; ++i, step += kStepBytes) {
    const std::vector<uint8_t> key = Variant(base, step);
    const std::span<const uint8_t, kPublicKeyBytes> pk(key.data(),
                                                       kPublicKeyBytes);
    if (verifyCached(&cache, pk, sig, msg) !=
        mldsa65::verify(pk, sig, msg, std::span<const uint8_t>())) {
      std::abort();
    }
  }
  return 0;
}
