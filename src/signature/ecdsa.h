#ifndef ORVANTA_SIGNATURE_ECDSA_H_
#define ORVANTA_SIGNATURE_ECDSA_H_

#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "signature/verifier.h"
#include "util/result.h"

namespace orvanta::signature {

// SignatureInteger is one ECDSA integer as read from a signature: an
// unsigned big-endian value of up to 255 bytes, not reduced and not
// range-checked. Leading zero bytes are kept as they came.
struct SignatureInteger {
  std::array<uint8_t, 255> bytes{};
  uint8_t size = 0;

  std::span<const uint8_t> Bytes() const { return {bytes.data(), size}; }
};

// ECDSASignature is the pair (r, s) decoded from a signature text.
struct ECDSASignature {
  SignatureInteger r;
  SignatureInteger s;
};

// DERSignature is the pair (r, s) found by parseDERSignature: views into the
// bytes that were parsed.
struct DERSignature {
  std::span<const uint8_t> r;
  std::span<const uint8_t> s;
};

// ECDSAPublicKey is a point of secp256k1 in libsecp256k1's form.
struct ECDSAPublicKey {
  secp256k1_pubkey point;
};

// ECDSAVerifier is the Verifier for signature type "ecdsa": ECDSA over
// secp256k1 with one SHA-256 of the message as the digest. It has no state;
// one instance serves every request at the same time.
class ECDSAVerifier final : public Verifier {
 public:
  // The constructor sets up the process-wide secp256k1 context and digest,
  // so that the first request does not pay for it.
  ECDSAVerifier();

  // Verify decodes the key, then the signature, then checks the signature
  // over SHA-256(message). Returns true or false for a signature that was
  // checked; an error ("failed to parse public key: ...", "failed to parse
  // signature: ...") when a text could not be decoded. A bad key is reported
  // even when the signature is bad too.
  [[nodiscard]] Result<bool> Verify(
      std::string_view publicKeyStr, std::string_view signatureStr,
      std::span<const uint8_t> message) const override;

  // parsePublicKey decodes `keyStr` as base64, else hex, and the bytes as a
  // compressed, uncompressed or hybrid secp256k1 key (SEC 1 2.3.4, ANSI
  // X9.62). Fails with "public key must be base64 or hex encoded" or
  // "invalid public key format: " and the decoder's message.
  [[nodiscard]] static Result<ECDSAPublicKey> parsePublicKey(
      std::string_view keyStr);

  // parseSignature decodes `sigStr` (hex when it is all hex digits of even
  // length, else base64) and reads 63, 64 or 65 bytes as a compact
  // signature and any other length as DER-style. Fails with "signature must
  // be valid hex or base64 encoded (input N chars)" or "invalid signature
  // format (...): " and the DER parser's message.
  [[nodiscard]] static Result<ECDSASignature> parseSignature(
      std::string_view sigStr);

  // parseDERSignature reads SEQUENCE { INTEGER r, INTEGER s } laxly: the
  // sequence length and trailing bytes are ignored, a length byte is a plain
  // count (0 to 255) and integers are unsigned. On success r and s view
  // `der`. Fails with "signature too short" or an "invalid DER signature: "
  // message.
  [[nodiscard]] static Result<DERSignature> parseDERSignature(
      std::span<const uint8_t> der);

 private:
  // verifyWithSecp256k1 checks (r, s) against `hash` under `pubKey` (SEC 1
  // 4.1.4). r or s of zero or not below the group order is false; any other
  // s is accepted, high or low.
  static bool verifyWithSecp256k1(const ECDSAPublicKey& pubKey,
                                  const SignatureInteger& r,
                                  const SignatureInteger& s,
                                  std::span<const uint8_t, 32> hash);
};

// decodeSecp256k1PublicKey applies the key decoding rules to raw bytes: 33
// bytes compressed (X taken mod p), 65 bytes uncompressed (0x04, 0x05) or
// hybrid (0x06, 0x07, parity checked). Fails with the decoder's own message
// ("pubkey string is empty", "invalid pub key length 20", ...).
[[nodiscard]] Result<ECDSAPublicKey> decodeSecp256k1PublicKey(
    std::span<const uint8_t> bytes);

}  // namespace orvanta::signature

#endif  // ORVANTA_SIGNATURE_ECDSA_H_
