/*
 * Turns signature text into the big-endian bytes of r and s. parseSignature decodes the text, then
 * picks the layout by decoded length alone: 63 to 65 bytes are cut at fixed offsets, and other
 * lengths go through parseDERSignature. The DER result only views the decoded buffer, which dies
 * with the call, so both integers are copied into the returned signature. Neither path compares r
 * or s with zero or the group order.
 */
#include "signature/ecdsa/signature.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "signature/codec.h"
#include "util/hex.h"

namespace orvanta::signature::ecdsa {

namespace {

constexpr size_t kCompactBytes = 64;

// src must hold at most 255 bytes, the size of dst.bytes. Callers keep to that: compact parts are
// 31 or 32 bytes, and a DER length is one byte.
void SetInteger(SignatureInteger& dst, std::span<const uint8_t> src) {
  std::memcpy(dst.bytes.data(), src.data(), src.size());
  dst.size = static_cast<uint8_t>(src.size());
}

}  // namespace

Result<DERSignature> parseDERSignature(std::span<const uint8_t> der) {
  const size_t len = der.size();
  // Eight bytes cover two one-byte integers (30 06 02 01 r 02 01 s) and keep the fixed reads up to
  // der[3] in bounds.
  if (len < 8) {
    return Fail("signature too short");
  }
  if (der[0] != 0x30) {
    return Fail("invalid DER signature: missing sequence marker");
  }
  if (der[2] != 0x02) {
    return Fail("invalid DER signature: missing R integer marker");
  }
  const size_t r_len = der[3];
  if (4 + r_len > len) {
    return Fail("invalid DER signature: R length exceeds data");
  }
  // The equality test runs first so that der[4 + r_len] is read only when it exists.
  if (4 + r_len == len || der[4 + r_len] != 0x02) {
    return Fail("invalid DER signature: missing S integer marker");
  }
  if (5 + r_len == len) {
    return Fail("invalid DER signature: missing S length");
  }
  const size_t s_len = der[5 + r_len];
  // With r_len = s_len = 32 the end is 6 + 64 = 70: r fills bytes 4 to 35, s bytes 38 to 69.
  if (6 + r_len + s_len > len) {
    return Fail("invalid DER signature: S length exceeds data");
  }
  return DERSignature{der.subspan(4, r_len), der.subspan(6 + r_len, s_len)};
}

Result<ECDSASignature> parseSignature(std::string_view sigStr) {
  // A UTF-8 text is all hex exactly when every byte is an ASCII hex digit:
  // the bytes of a non-ASCII character are all 0x80 and above.
  const bool all_hex = std::all_of(sigStr.begin(), sigStr.end(), IsHexDigit);
  const bool as_hex = all_hex && sigStr.size() % 2 == 0;
  const auto decoded = as_hex ? decodeHex(sigStr) : decodeBase64(sigStr);
  if (!decoded) {
    return Fail("signature must be valid hex or base64 encoded (input " +
                std::to_string(sigStr.size()) + " chars)");
  }
  const std::vector<uint8_t>& b = *decoded;
  const std::span<const uint8_t> bytes(b);

  ECDSASignature sig;
  switch (bytes.size()) {
    case kCompactBytes - 1: {
      // One byte short: as if behind a zero byte, so r is the first 31.
      SetInteger(sig.r, bytes.first(31));
      SetInteger(sig.s, bytes.subspan(31, 32));
      return sig;
    }
    case kCompactBytes:
      SetInteger(sig.r, bytes.first(32));
      SetInteger(sig.s, bytes.subspan(32, 32));
      return sig;
    case kCompactBytes + 1:
      // r, one byte not read, s.
      SetInteger(sig.r, bytes.first(32));
      SetInteger(sig.s, bytes.subspan(33, 32));
      return sig;
    default:
      break;
  }

  const auto der = parseDERSignature(bytes);
  if (!der) {
    return std::unexpected(Wrap(
        "invalid signature format (decoded " + std::to_string(bytes.size()) +
            " bytes from " + std::to_string(sigStr.size()) +
            " chars, format detected as " + (as_hex ? "hex" : "base64") + ")",
        der.error()));
  }
  SetInteger(sig.r, der->r);
  SetInteger(sig.s, der->s);
  return sig;
}

}  // namespace orvanta::signature::ecdsa
