#ifndef ORVANTA_SIGNATURE_ECDSA_SIGNATURE_H_
#define ORVANTA_SIGNATURE_ECDSA_SIGNATURE_H_

// ECDSA signature decoding: signature text to the integers r and s, compact
// or DER-style.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "util/result.h"

namespace orvanta::signature::ecdsa {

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

// parseSignature decodes `sigStr` (hex when it is all hex digits of even
// length, else base64) and reads 63, 64 or 65 bytes as a compact
// signature and any other length as DER-style. Fails with "signature must
// be valid hex or base64 encoded (input N chars)" or "invalid signature
// format (...): " and the DER parser's message.
[[nodiscard]] Result<ECDSASignature> parseSignature(std::string_view sigStr);

// parseDERSignature reads SEQUENCE { INTEGER r, INTEGER s } laxly: the
// sequence length and trailing bytes are ignored, a length byte is a plain
// count (0 to 255) and integers are unsigned. On success r and s view
// `der`. Fails with "signature too short" or an "invalid DER signature: "
// message.
[[nodiscard]] Result<DERSignature> parseDERSignature(
    std::span<const uint8_t> der);

}  // namespace orvanta::signature::ecdsa

#endif  // ORVANTA_SIGNATURE_ECDSA_SIGNATURE_H_
