#ifndef ORVANTA_SIGNATURE_ECDSA_PUBLIC_KEY_H_
#define ORVANTA_SIGNATURE_ECDSA_PUBLIC_KEY_H_

// ECDSA public-key decoding: key text to a secp256k1 point.

#include <secp256k1.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "signature/key_cache.h"
#include "util/result.h"

namespace orvanta::signature::ecdsa {

// ECDSAPublicKey is a point of secp256k1 in libsecp256k1's form.
struct ECDSAPublicKey {
  secp256k1_pubkey point;
};

// ECDSAKeyCache holds decoded keys by their 33 or 65 bytes: a compressed
// key's square root (about 5 µs) is then taken once.
using ECDSAKeyCache = KeyCache<ECDSAPublicKey, 65>;

// kECDSACachedKeys is how many decoded keys each thread keeps (about 170
// bytes each).
inline constexpr size_t kECDSACachedKeys = 1024;

// ECDSAThreadKeyCache is the calling thread's cache (one per event loop),
// made on its first use and freed when the thread ends.
ECDSAKeyCache& ECDSAThreadKeyCache();

// parsePublicKey decodes `keyStr` as base64, else hex, and the bytes as a
// compressed, uncompressed or hybrid secp256k1 key (SEC 1 2.3.4, ANSI
// X9.62), looking the bytes up in `cache` first (the thread's unless given;
// null for none). Fails with "public key must be base64 or hex encoded" or
// "invalid public key format: " and the decoder's message; a key that fails
// is never kept, so it fails the same way every time.
[[nodiscard]] Result<ECDSAPublicKey> parsePublicKey(std::string_view keyStr);
[[nodiscard]] Result<ECDSAPublicKey> parsePublicKey(std::string_view keyStr,
                                                    ECDSAKeyCache* cache);

// decodeSecp256k1PublicKey applies the key decoding rules to raw bytes: 33
// bytes compressed (X taken mod p), 65 bytes uncompressed (0x04, 0x05) or
// hybrid (0x06, 0x07, parity checked). Fails with the decoder's own message
// ("pubkey string is empty", "invalid pub key length 20", ...).
[[nodiscard]] Result<ECDSAPublicKey> decodeSecp256k1PublicKey(
    std::span<const uint8_t> bytes);

}  // namespace orvanta::signature::ecdsa

#endif  // ORVANTA_SIGNATURE_ECDSA_PUBLIC_KEY_H_
