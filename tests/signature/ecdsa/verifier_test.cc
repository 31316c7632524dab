/*
 * Runs the verifier from text inputs to a verdict, covering the accepted encodings, out-of-range
 * integers and parse failures. Test keys sign a message, the key and signature are rewritten in
 * several forms, and Verify receives them with the raw message bytes. Describe turns the outcome
 * into true, false or an error string, which keeps a rejected signature distinct from input that
 * could not be parsed. The key is parsed before the signature, so its error wins when both are
 * bad.
 */
#include "signature/ecdsa/verifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signature/ecdsa_util.h"

namespace orvanta::signature::ecdsa {
namespace {

using test::AsBytes;
using test::Concat;
using test::EvenAndOddKeys;
using test::FromHex;
using test::KeyPair;
using test::MakeKey;
using test::NegateS;
using test::SignCompact;
using test::SignDER;
using test::TestKey;
using test::ToBase64;
using test::ToHex;
using test::Upper;
using test::WithPrefix;

// The group order n, the first value that is too large for r or s, since both must lie from 1 to n
// - 1.
constexpr std::string_view kOrderHex =
    "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

std::string Describe(const Result<bool>& valid) {
  if (!valid) {
    return "error: " + valid.error().message;
  }
  return *valid ? "true" : "false";
}

TEST(ECDSAVerifyTest, EveryKeyAndSignatureFormVerifiesTheSame) {
  const ECDSAVerifier verifier;
  const KeyPair keys = EvenAndOddKeys();
  const std::string_view message = R"({"amount":100,"to":"alice"})";
  // The same JSON value with different spacing. It has to fail, because the signature covers the
  // bytes as given and not the parsed content.
  const std::string_view respaced = R"({"amount": 100, "to": "alice"})";
  for (const TestKey* key : {&keys.even, &keys.odd}) {
    const std::span<const uint8_t> u(key->uncompressed);
    // The last byte of the uncompressed key carries the parity of Y, so the prefix is 0x06 for an
    // even Y and 0x07 for an odd one.
    const uint8_t hybrid = static_cast<uint8_t>(0x06 | (u[64] & 1));
    const TestKey& other = key == &keys.even ? keys.odd : keys.even;
    const std::string key_texts[] = {
        ToHex(key->compressed),
        ToBase64(key->compressed),
        Upper(ToHex(u)),
        ToBase64(u),
        ToHex(WithPrefix(u, 0x05)),
        ToHex(WithPrefix(u, hybrid)),
    };
    const auto sig = SignCompact(*key, AsBytes(message));
    const auto der = SignDER(*key, AsBytes(message));
    // NegateS gives the other valid s for the same r, so accepting it shows that both the low and
    // the high s pass.
    const std::string sig_texts[] = {
        ToHex(sig),          Upper(ToHex(sig)), ToBase64(sig),
        ToHex(NegateS(sig)), ToHex(der),        ToBase64(der),
    };
    // Two keys with 6 key texts and 6 signature texts give 72 pairs, and each must pass once and
    // fail for both the changed message and the other key.
    for (const std::string& k : key_texts) {
      for (const std::string& s : sig_texts) {
        SCOPED_TRACE(k + " " + s);
        EXPECT_EQ(Describe(verifier.Verify(k, s, AsBytes(message))), "true");
        EXPECT_EQ(Describe(verifier.Verify(k, s, AsBytes(respaced))), "false");
        EXPECT_EQ(Describe(verifier.Verify(ToHex(other.compressed), s,
                                           AsBytes(message))),
                  "false");
      }
    }
  }
}

TEST(ECDSAVerifyTest, VerdictsAndErrors) {
  const ECDSAVerifier verifier;
  const TestKey key = MakeKey(1);
  const std::string key_hex = ToHex(key.compressed);
  const std::string_view message = "123400";
  const auto sig = SignCompact(key, AsBytes(message));
  // Both spans point into sig, which has to stay in scope while the cases are built.
  const std::span<const uint8_t> r(sig.data(), 32);
  const std::span<const uint8_t> s(sig.data() + 32, 32);
  const std::vector<uint8_t> n = FromHex(kOrderHex);

  // DER-style with the given integers, lengths below 128.
  auto der = [](std::span<const uint8_t> a, std::span<const uint8_t> b) {
    // The sequence length is left at 0x00 because the parser does not check it. Integer sizes go
    // into a single byte that is read as a plain count, so the 132-byte padded r is written as
    // 0x84.
    std::vector<uint8_t> out = {0x30, 0x00, 0x02,
                                static_cast<uint8_t>(a.size())};
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), {0x02, static_cast<uint8_t>(b.size())});
    out.insert(out.end(), b.begin(), b.end());
    return ToHex(out);
  };
  // r + n, which is r mod n as 33 bytes: out of range, not reduced.
  std::vector<uint8_t> r_plus_n(33);
  int carry = 0;
  for (int i = 31; i >= 0; --i) {
    // The sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1. Results are stored one place
    // to the right to leave byte 0 for the final carry.
    const int v = r[i] + n[i] + carry;
    r_plus_n[i + 1] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  r_plus_n[0] = static_cast<uint8_t>(carry);
  // The 100 leading zeros make r 132 bytes long without changing its value, so the signature must
  // still verify.
  const std::vector<uint8_t> padded_r =
      Concat({std::vector<uint8_t>(100, 0), r});
  const std::vector<uint8_t> extra = {0xEE};
  const std::vector<uint8_t> one = {0x01};
  const std::vector<uint8_t> none;

  // Integers that are zero, empty, or at least n give false and not an error, because they parse
  // and fail later. Dropping the first byte gives 63 bytes, where r is read as the remaining 31
  // bytes and s is unchanged.
  const struct {
    std::string name;
    std::string key;
    std::string sig;
    std::string want;
  } cases[] = {
      {"compact", key_hex, ToHex(sig), "true"},
      {"65 bytes, r, one byte, s", key_hex, ToHex(Concat({r, extra, s})),
       "true"},
      {"63 bytes", key_hex, ToHex(std::span(sig).subspan(1)), "false"},
      {"r padded with 100 zero bytes", key_hex, der(padded_r, s), "true"},
      {"all zero", key_hex, std::string(128, '0'), "false"},
      {"all 0xff", key_hex, std::string(128, 'f'), "false"},
      {"r = n", key_hex, ToHex(Concat({n, s})), "false"},
      {"s = n", key_hex, ToHex(Concat({r, n})), "false"},
      {"r + n", key_hex, der(r_plus_n, s), "false"},
      {"r = s = 1", key_hex, "3006020101020101", "false"},
      {"empty r", key_hex, der(none, s), "false"},
      {"empty s", key_hex, der(r, none), "false"},
      {"r = 1", key_hex, der(one, s), "false"},
      {"bad signature text", key_hex, "abc",
       "error: failed to parse signature: signature must be valid hex or "
       "base64 encoded (input 3 chars)"},
      {"hex and a line break", key_hex, ToHex(sig) + "\n",
       "error: failed to parse signature: invalid signature format (decoded "
       "96 bytes from 129 chars, format detected as base64): invalid DER "
       "signature: missing sequence marker"},
      {"bad key text", "zz!", ToHex(sig),
       "error: failed to parse public key: public key must be base64 or hex "
       "encoded"},
      {"both bad", "zz!", "abc",
       "error: failed to parse public key: public key must be base64 or hex "
       "encoded"},
      {"key of 20 bytes", ToBase64(std::vector<uint8_t>(20, 1)), ToHex(sig),
       "error: failed to parse public key: invalid public key format: "
       "invalid pub key length 20"},
      {"key of line breaks", "\n\n", ToHex(sig),
       "error: failed to parse public key: invalid public key format: pubkey "
       "string is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(verifier.Verify(c.key, c.sig, AsBytes(message))),
              c.want);
  }
}

}  // namespace
}  // namespace orvanta::signature::ecdsa
