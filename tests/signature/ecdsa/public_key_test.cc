/*
 * Feeds key strings through parsePublicKey and compares the outcome as text, so one string
 * equality covers both decoded points and exact error wording. Describe turns the Result into that
 * text; the table test sets it against fixed expectations built from one even-y and one odd-y key,
 * while the second test compares two parses of congruent X values with each other. The
 * expectations also pin which check wins when an input breaks several rules.
 */
#include "signature/ecdsa/public_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signature/crypto_backend.h"
#include "signature/ecdsa_util.h"

namespace orvanta::signature::ecdsa {
namespace {

using test::Concat;
using test::EvenAndOddKeys;
using test::FromHex;
using test::KeyPair;
using test::ToBase64;
using test::ToHex;
using test::WithPrefix;

// The secp256k1 field prime as 64 digits without a prefix, so it serves both as 32 raw bytes
// through FromHex and as text to append to "02" or "03".
constexpr std::string_view kFieldPrimeHex =
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";

// The uncompressed serialization of the decoded point, or the error.
std::string Describe(const Result<ECDSAPublicKey>& key) {
  if (!key) {
    return "error: " + key.error().message;
  }
  std::array<uint8_t, 65> out;
  // The serializer reads len as the buffer's capacity and overwrites it with the bytes written;
  // the uncompressed form fills all 65, so the whole array can be printed.
  size_t len = out.size();
  if (!secp256k1_ec_pubkey_serialize(Secp256k1Context(), out.data(), &len,
                                     &key->point, SECP256K1_EC_UNCOMPRESSED)) {
    return "unserializable point";
  }
  return "point " + ToHex(out);
}

// The want field holds the complete text Describe must return, not a fragment of it.
struct Case {
  std::string name;
  std::string input;
  std::string want;
};

TEST(ParsePublicKeyTest, Messages) {
  const KeyPair keys = EvenAndOddKeys();
  // These spans view the arrays inside keys, which must therefore outlive them.
  const std::span<const uint8_t> even(keys.even.uncompressed);
  const std::span<const uint8_t> odd(keys.odd.uncompressed);
  const std::string even_point = "point " + ToHex(even);
  const std::string odd_point = "point " + ToHex(odd);
  const std::vector<uint8_t> p = FromHex(kFieldPrimeHex);
  // As a coordinate this is 2^256 - 1, which is both above p and odd; with prefix 6 it breaks the
  // parity and range rules at once.
  const std::vector<uint8_t> ones(32, 0xFF);
  const std::vector<uint8_t> prefix04 = {0x04};
  const std::vector<uint8_t> prefix06 = {0x06};
  std::vector<uint8_t> off_curve(even.begin(), even.end());
  // Flipping the lowest bit of y also flips its parity, so the off-curve rows use prefixes 4 and
  // 5, which accept either parity; 6 or 7 could stop at the parity check instead.
  off_curve[64] ^= 1;
  const std::string bad = "error: invalid public key format: ";

  // Hex digits are also base64 characters, which explains two lengths: x||y in hex is 128
  // characters, read as 128 * 3 / 4 = 96 bytes, and "0x" plus 66 digits is 68 characters, read as
  // 51 bytes.
  const Case cases[] = {
      {"empty", "", bad + "pubkey string is empty"},
      {"line breaks only", "\r\n\n", bad + "pubkey string is empty"},
      {"neither encoding", "not a key!",
       "error: public key must be base64 or hex encoded"},
      {"hex with a line break", ToHex(keys.even.compressed) + "\n",
       "error: public key must be base64 or hex encoded"},
      {"20 bytes", ToBase64(std::vector<uint8_t>(20, 7)),
       bad + "invalid pub key length 20"},
      {"x||y in base64", ToBase64(even.subspan(1)),
       bad + "invalid pub key length 64"},
      {"x||y in hex reads as base64", ToHex(even.subspan(1)),
       bad + "invalid pub key length 96"},
      {"0x and compressed hex", "0x" + ToHex(keys.even.compressed),
       bad + "invalid pub key length 51"},
      {"33 bytes, prefix 4", ToHex(WithPrefix(keys.even.compressed, 0x04)),
       bad + "invalid magic in compressed pubkey string: 4"},
      {"33 bytes, prefix 0", ToHex(WithPrefix(keys.even.compressed, 0x00)),
       bad + "invalid magic in compressed pubkey string: 0"},
      {"65 bytes, prefix 2", ToHex(WithPrefix(even, 0x02)),
       bad + "invalid magic in pubkey str: 2"},
      {"65 bytes, prefix 8", ToHex(WithPrefix(even, 0x08)),
       bad + "invalid magic in pubkey str: 8"},
      {"compressed, even", ToHex(keys.even.compressed), even_point},
      {"compressed, odd, base64", ToBase64(keys.odd.compressed), odd_point},
      {"uncompressed", ToHex(even), even_point},
      {"uncompressed, base64", ToBase64(odd), odd_point},
      {"0x05, even y", ToHex(WithPrefix(even, 0x05)), even_point},
      {"0x05, odd y", ToHex(WithPrefix(odd, 0x05)), odd_point},
      {"0x06, even y", ToHex(WithPrefix(even, 0x06)), even_point},
      {"0x06, odd y", ToHex(WithPrefix(odd, 0x06)),
       bad + "ybit doesn't match oddness"},
      {"0x07, odd y", ToHex(WithPrefix(odd, 0x07)), odd_point},
      {"0x07, even y", ToHex(WithPrefix(even, 0x07)),
       bad + "ybit doesn't match oddness"},
      {"x = p", ToHex(Concat({prefix04, p, even.subspan(33)})),
       bad + "pubkey X parameter is >= to P"},
      {"y = p", ToHex(Concat({even.first(33), p})),
       bad + "pubkey Y parameter is >= to P"},
      {"x and y too large", ToHex(Concat({prefix04, ones, ones})),
       bad + "pubkey X parameter is >= to P"},
      {"parity before range", ToHex(Concat({prefix06, ones, ones})),
       bad + "ybit doesn't match oddness"},
      {"off the curve", ToHex(off_curve),
       bad + "pubkey isn't on secp256k1 curve"},
      {"off the curve, 0x05", ToHex(WithPrefix(off_curve, 0x05)),
       bad + "pubkey isn't on secp256k1 curve"},
      // 7 is not a square mod p, so X = 0 has no point.
      {"compressed x = 0", "02" + std::string(64, '0'),
       bad + "invalid square root"},
      {"compressed x = p acts as 0", "03" + std::string(kFieldPrimeHex),
       bad + "invalid square root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(parsePublicKey(c.input)), c.want);
  }
}

TEST(ParsePublicKeyTest, CompressedXFromPUpwardActsAsXMinusP) {
  // X = 1 lies on the curve; X = p + 1 must give the same two points, and
  // X = 2^256 - 1 (= 2^32 + 976 mod p) whatever that point is.
  std::vector<uint8_t> p_plus_1 = FromHex(kFieldPrimeHex);
  // The last byte goes from 0x2f to 0x30, so no carry is needed.
  p_plus_1[31] += 1;
  const std::string one = std::string(63, '0') + "1";
  for (const char* prefix : {"02", "03"}) {
    SCOPED_TRACE(prefix);
    const auto small = parsePublicKey(prefix + one);
    // Without this, two identical errors would satisfy the comparison below.
    ASSERT_TRUE(small) << small.error().message;
    EXPECT_EQ(Describe(parsePublicKey(prefix + ToHex(p_plus_1))),
              Describe(small));
    // 2^32 + 976 is 0x1000003d0, nine digits, hence 55 zeros to reach 64.
    EXPECT_EQ(
        Describe(parsePublicKey(prefix + std::string(64, 'f'))),
        Describe(parsePublicKey(prefix + std::string(55, '0') + "1000003d0")));
  }
}

}  // namespace
}  // namespace orvanta::signature::ecdsa
