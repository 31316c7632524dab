#include "signature/ecdsa.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "signature/crypto_backend.h"
#include "util/hex.h"

namespace orvanta::signature {

namespace {

// SEC 2 2.4.1: the field prime p and the group order n, big-endian.
constexpr std::array<uint8_t, 32> kFieldPrime = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};
constexpr std::array<uint8_t, 32> kGroupOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
    0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

constexpr size_t kCompactBytes = 64;
constexpr size_t kCompressedKeyBytes = 33;
constexpr size_t kUncompressedKeyBytes = 65;

// Big-endian 32-byte values compare like their bytes.
bool AtLeast(const uint8_t* value, const std::array<uint8_t, 32>& bound) {
  return std::memcmp(value, bound.data(), bound.size()) >= 0;
}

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

// ToScalar writes `v` as 32 big-endian bytes to `out` when 0 < v < n, the
// range SEC 1 4.1.4 step 1 demands; otherwise returns false.
bool ToScalar(std::span<const uint8_t> v, uint8_t* out) {
  const auto first =
      std::find_if(v.begin(), v.end(), [](uint8_t b) { return b != 0; });
  const size_t len = static_cast<size_t>(v.end() - first);
  if (len == 0 || len > 32) {
    return false;
  }
  std::memset(out, 0, 32 - len);
  std::memcpy(out + 32 - len, &*first, len);
  return !AtLeast(out, kGroupOrder);
}

void SetInteger(SignatureInteger& dst, std::span<const uint8_t> src) {
  std::memcpy(dst.bytes.data(), src.data(), src.size());
  dst.size = static_cast<uint8_t>(src.size());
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

ECDSAVerifier::ECDSAVerifier() { InitCryptoBackend(); }

Result<ECDSAPublicKey> ECDSAVerifier::parsePublicKey(std::string_view keyStr) {
  // Every valid key fits the array; a longer text is decoded again, into a
  // vector, only for the length in the decoder's message.
  std::array<uint8_t, kUncompressedKeyBytes> buf;
  const auto n = decodeBase64OrHex(keyStr, buf);
  if (!n) {
    return Fail("public key must be base64 or hex encoded");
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

Result<DERSignature> ECDSAVerifier::parseDERSignature(
    std::span<const uint8_t> der) {
  const size_t len = der.size();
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
  if (4 + r_len == len || der[4 + r_len] != 0x02) {
    return Fail("invalid DER signature: missing S integer marker");
  }
  if (5 + r_len == len) {
    return Fail("invalid DER signature: missing S length");
  }
  const size_t s_len = der[5 + r_len];
  if (6 + r_len + s_len > len) {
    return Fail("invalid DER signature: S length exceeds data");
  }
  return DERSignature{der.subspan(4, r_len), der.subspan(6 + r_len, s_len)};
}

Result<ECDSASignature> ECDSAVerifier::parseSignature(std::string_view sigStr) {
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

bool ECDSAVerifier::verifyWithSecp256k1(const ECDSAPublicKey& pubKey,
                                        const SignatureInteger& r,
                                        const SignatureInteger& s,
                                        std::span<const uint8_t, 32> hash) {
  // SEC 1 4.1.4 step 1: r and s in [1, n - 1], checked on the raw values.
  std::array<uint8_t, 64> compact;
  if (!ToScalar(r.Bytes(), compact.data()) ||
      !ToScalar(s.Bytes(), compact.data() + 32)) {
    return false;
  }
  const secp256k1_context* ctx = Secp256k1Context();
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ecdsa_signature_parse_compact(ctx, &sig, compact.data())) {
    return false;
  }
  // The library accepts only low s; (r, s) and (r, n - s) are equally
  // valid ECDSA signatures, so take the low one.
  secp256k1_ecdsa_signature_normalize(ctx, &sig, &sig);
  return secp256k1_ecdsa_verify(ctx, &sig, hash.data(), &pubKey.point) == 1;
}

Result<bool> ECDSAVerifier::Verify(std::string_view publicKeyStr,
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
  std::array<uint8_t, 32> hash;
  if (!Sha256(message, hash)) {
    return Fail("failed to compute message digest");
  }
  return verifyWithSecp256k1(*key, sig->r, sig->s, hash);
}

}  // namespace orvanta::signature
