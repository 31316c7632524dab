#ifndef ORVANTA_SIGNATURE_ECDSA_PUBLIC_KEY_H_
#define ORVANTA_SIGNATURE_ECDSA_PUBLIC_KEY_H_

// ECDSA public-key decoding: key text to a secp256k1 point.

#include <secp256k1.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "util/result.h"

namespace orvanta::signature::ecdsa {

// ECDSAPublicKey is a point of secp256k1 in libsecp256k1's form.
struct ECDSAPublicKey {
  secp256k1_pubkey point;
};

// parsePublicKey decodes `keyStr` as base64, else hex, and the bytes as a
// compressed, uncompressed or hybrid secp256k1 key (SEC 1 2.3.4, ANSI
// X9.62). Fails with "public key must be base64 or hex encoded" or
// "invalid public key format: " and the decoder's message.
[[nodiscard]] Result<ECDSAPublicKey> parsePublicKey(std::string_view keyStr);

// decodeSecp256k1PublicKey applies the key decoding rules to raw bytes: 33
// bytes compressed (X taken mod p), 65 bytes uncompressed (0x04, 0x05) or
// hybrid (0x06, 0x07, parity checked). Fails with the decoder's own message
// ("pubkey string is empty", "invalid pub key length 20", ...).
[[nodiscard]] Result<ECDSAPublicKey> decodeSecp256k1PublicKey(
    std::span<const uint8_t> bytes);

}  // namespace orvanta::signature::ecdsa

#endif  // ORVANTA_SIGNATURE_ECDSA_PUBLIC_KEY_H_
