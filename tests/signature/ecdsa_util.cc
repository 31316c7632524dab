/*
 * Builds repeatable secp256k1 keys and signatures for tests, and converts bytes to and from text.
 * MakeKey turns a one-byte tag into a TestKey, whose secret then feeds Sign; SignCompact and
 * SignDER only differ in how they serialize what Sign returns. Key and signature work shares one
 * lazily created library context. Malformed hex, an unopenable file or a library call that reports
 * failure ends the process through abort, so callers get no error value to check.
 */
#include "signature/ecdsa_util.h"

#include <openssl/sha.h>
#include <secp256k1.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/hex.h"

namespace orvanta::signature::test {

namespace {

// Big-endian n, the minuend in NegateS; index 31 is the least significant byte, matching the byte
// order of s in a compact signature.
constexpr std::array<uint8_t, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
    0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

const secp256k1_context* SigningContext() {
  // Created on the first call and then reused for the rest of the process. Initialization of a
  // local static is thread-safe, and callers must not destroy the context.
  static secp256k1_context* ctx =
      secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

int HexValue(char c) {
  // The qualifier is needed: an unqualified call would find this function itself and recurse
  // without end. A negative result marks a character that is not a hex digit.
  const int v = orvanta::HexValue(c);
  if (v < 0) {
    std::abort();
  }
  return v;
}

secp256k1_ecdsa_signature Sign(const TestKey& key,
                               std::span<const uint8_t> message) {
  std::array<uint8_t, 32> digest;
  SHA256(message.data(), message.size(), digest.data());
  secp256k1_ecdsa_signature sig;
  // The null nonce function selects the library's default, deterministic nonce, so the same key
  // and message give the same signature on every run. The library also yields the lower of the two
  // possible s values, which NegateS relies on to produce a high one.
  if (!secp256k1_ecdsa_sign(SigningContext(), &sig, digest.data(),
                            key.secret.data(), nullptr, nullptr)) {
    std::abort();
  }
  return sig;
}

}  // namespace

std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string ToBase64(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit word, read out as four 6-bit indexes from the top, at shifts 18,
    // 12, 6 and 0.
    const uint32_t w = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int k = 18; k >= 0; k -= 6) {
      out.push_back(kAlphabet[(w >> k) & 63]);
    }
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, and the absent ones count as zero. The single byte 0x4D gives w =
    // 0x4D0000, indexes 19 and 16, hence "TQ=="; two bytes give three characters and one '='.
    const uint32_t w = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(kAlphabet[(w >> 18) & 63]);
    out.push_back(kAlphabet[(w >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(w >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::vector<uint8_t> FromHex(std::string_view hex) {
  // Two digits make one byte, so an odd length cannot be decoded. An empty string passes and gives
  // an empty vector.
  if (hex.size() % 2 != 0) {
    std::abort();
  }
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(HexValue(hex[2 * i]) << 4 |
                                  HexValue(hex[2 * i + 1]));
  }
  return out;
}

std::span<const uint8_t> AsBytes(std::string_view text) {
  // Nothing is copied: the span points into the caller's text, which must outlive it.
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TestKey MakeKey(uint8_t tag) {
  TestKey key{};
  // Bytes 0 to 30 are 0x5A and byte 31 is the tag. The leading 0x5A keeps the number nonzero and
  // below n, so each of the 256 tags is a valid secret.
  key.secret.fill(0x5A);
  key.secret[31] = tag;
  secp256k1_pubkey pub;
  if (!secp256k1_ec_pubkey_create(SigningContext(), &pub, key.secret.data())) {
    std::abort();
  }
  size_t len = key.compressed.size();
  if (!secp256k1_ec_pubkey_serialize(SigningContext(), key.compressed.data(),
                                     &len, &pub, SECP256K1_EC_COMPRESSED)) {
    std::abort();
  }
  // The length is both input and output: the first call left 33 in it, too small for the 65-byte
  // form, so it must be set again.
  len = key.uncompressed.size();
  if (!secp256k1_ec_pubkey_serialize(SigningContext(), key.uncompressed.data(),
                                     &len, &pub, SECP256K1_EC_UNCOMPRESSED)) {
    std::abort();
  }
  return key;
}

std::array<uint8_t, 64> SignCompact(const TestKey& key,
                                    std::span<const uint8_t> message) {
  const secp256k1_ecdsa_signature sig = Sign(key, message);
  std::array<uint8_t, 64> out;
  secp256k1_ecdsa_signature_serialize_compact(SigningContext(), out.data(),
                                              &sig);
  return out;
}

std::array<uint8_t, 64> NegateS(const std::array<uint8_t, 64>& sig) {
  std::array<uint8_t, 64> out = sig;
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    // Schoolbook subtraction from the last byte up. If s ends in 0x42, then 0x41 - 0x42 = -1, so
    // 255 is stored and 1 is borrowed from the next byte. The r half stays as copied.
    const int d = kOrder[i] - sig[32 + i] - borrow;
    borrow = d < 0 ? 1 : 0;
    out[32 + i] = static_cast<uint8_t>(d + (borrow << 8));
  }
  return out;
}

std::vector<uint8_t> SignDER(const TestKey& key,
                             std::span<const uint8_t> message) {
  const secp256k1_ecdsa_signature sig = Sign(key, message);
  // 72 bytes is the most DER can need here: a 2-byte header plus two integers of 2 + 33 bytes. The
  // call replaces len with the size really used, and the vector is cut to it.
  std::vector<uint8_t> out(72);
  size_t len = out.size();
  if (!secp256k1_ecdsa_signature_serialize_der(SigningContext(), out.data(),
                                               &len, &sig)) {
    std::abort();
  }
  out.resize(len);
  return out;
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps line endings and other bytes unchanged on every platform.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::abort();
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

KeyPair EvenAndOddKeys() {
  KeyPair pair{};
  bool have_even = false;
  bool have_odd = false;
  // Tags are tried from 1 upward and the first key of each parity is kept, so the pair is the same
  // on every run. The first compressed byte tells the parity: 0x02 for even Y, 0x03 for odd.
  for (uint8_t tag = 1; !(have_even && have_odd); ++tag) {
    const TestKey k = MakeKey(tag);
    if (k.compressed[0] == 0x02 && !have_even) {
      pair.even = k;
      have_even = true;
    } else if (k.compressed[0] == 0x03 && !have_odd) {
      pair.odd = k;
      have_odd = true;
    }
  }
  return pair;
}

std::vector<uint8_t> WithPrefix(std::span<const uint8_t> key, uint8_t prefix) {
  std::vector<uint8_t> out(key.begin(), key.end());
  // The key must not be empty, since its first byte is overwritten without a check. The length and
  // the other bytes stay as given.
  out[0] = prefix;
  return out;
}

std::vector<uint8_t> Concat(
    std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return s;
}

}  // namespace orvanta::signature::test

// Boost.JSON, header-only, built once for the test binary.
#include <boost/json/src.hpp>
