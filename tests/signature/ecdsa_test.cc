/*
 * Covers ECDSA input handling from text to verdict: signature parsing, public key parsing and full
 * verification. Most tests are tables whose inputs go through one function, with the result
 * flattened to a string by a Describe overload and compared whole, so error wording is part of
 * what is checked. Parsed keys are compared by their uncompressed serialization, which makes
 * different encodings of one point equal. The verification tests sign with generated keys,
 * re-encode the key and signature, and expect the same verdict whatever the form.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "signature/crypto_backend.h"
#include "signature/ecdsa/verifier.h"
#include "signature/ecdsa_util.h"

namespace orvanta::signature {
namespace {

using testing::AsBytes;
using testing::FromHex;
using testing::MakeKey;
using testing::NegateS;
using testing::SignCompact;
using testing::SignDER;
using testing::TestKey;
using testing::ToBase64;
using testing::ToHex;

// The field prime p. Coordinates equal to it are the smallest that are out of range, and the tests
// use it to compare the strict uncompressed form with the compressed form, which reduces X.
constexpr std::string_view kFieldPrimeHex =
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";
// The group order n. A valid r or s lies from 1 to n - 1, so n itself is the first value too
// large.
constexpr std::string_view kOrderHex =
    "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// The parts are copied, so the result does not depend on the spans afterwards. An empty part adds
// nothing.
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

// "r/s" in hex, or "error: " and the message.
std::string Describe(const Result<ecdsa::ECDSASignature>& sig) {
  // Errors are returned with a prefix that no hex output can have, so a table can mix successes
  // and failures.
  if (!sig) {
    return "error: " + sig.error().message;
  }
  return ToHex(sig->r.Bytes()) + "/" + ToHex(sig->s.Bytes());
}

// The r and s here are views into the caller's DER bytes, which must still exist when this is
// called.
std::string Describe(const Result<ecdsa::DERSignature>& sig) {
  if (!sig) {
    return "error: " + sig.error().message;
  }
  return ToHex(sig->r) + "/" + ToHex(sig->s);
}

// The uncompressed serialization of the decoded point, or the error.
std::string Describe(const Result<ecdsa::ECDSAPublicKey>& key) {
  if (!key) {
    return "error: " + key.error().message;
  }
  std::array<uint8_t, 65> out;
  // The length is an in-out argument: it passes in the buffer size and comes back as the bytes
  // written, which is 65 for the uncompressed form. That form starts with 0x04 whatever prefix the
  // key text had.
  size_t len = out.size();
  if (!secp256k1_ec_pubkey_serialize(Secp256k1Context(), out.data(), &len,
                                     &key->point, SECP256K1_EC_UNCOMPRESSED)) {
    return "unserializable point";
  }
  return "point " + ToHex(out);
}

// Three outcomes are kept apart: a good signature, a well-formed one that does not verify, and
// input that could not be parsed.
std::string Describe(const Result<bool>& valid) {
  if (!valid) {
    return "error: " + valid.error().message;
  }
  return *valid ? "true" : "false";
}

// The name labels failures through SCOPED_TRACE, and want holds the full expected Describe text,
// not a fragment of it.
struct Case {
  std::string name;
  std::string input;
  std::string want;
};

TEST(ParseDERSignatureTest, Messages) {
  // Eight bytes is the least that gets past the length check. In 3006020101020201 S claims 2 bytes
  // and 1 remains, while in 3006020301020302 the data stops right after the S marker. The sequence
  // length is not compared with the data, so 0xff there still parses and the trailing aabb is
  // ignored.
  const Case cases[] = {
      {"seven bytes", "30060201010201", "error: signature too short"},
      {"no sequence", "3106020101020101",
       "error: invalid DER signature: missing sequence marker"},
      {"no R marker", "3006030101020101",
       "error: invalid DER signature: missing R integer marker"},
      {"R past end", "3006020501020101",
       "error: invalid DER signature: R length exceeds data"},
      {"nothing after R", "3006020401020304",
       "error: invalid DER signature: missing S integer marker"},
      {"no S marker", "3006020101030101",
       "error: invalid DER signature: missing S integer marker"},
      {"ends after S marker", "3006020301020302",
       "error: invalid DER signature: missing S length"},
      {"S past end", "3006020101020201",
       "error: invalid DER signature: S length exceeds data"},
      {"r = s = 1", "3006020101020101", "01/01"},
      {"wrong length byte, trailing bytes", "30ff020101020101aabb", "01/01"},
      {"empty R", "3006020002010500", "/05"},
      {"leading zero and top bit kept", "3008020200ff0202ff01", "00ff/ff01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing FromHex's result straight in would leave the returned views pointing at a destroyed
    // vector, so it gets a name.
    const std::vector<uint8_t> der = FromHex(c.input);
    EXPECT_EQ(Describe(ecdsa::parseDERSignature(der)), c.want);
  }
}

TEST(ParseDERSignatureTest, LongFormLengthByteIsAPlainCount) {
  // 0x81 is 129 bytes here, not "one length byte follows".
  std::vector<uint8_t> der = {0x30, 0x00, 0x02, 0x81};
  der.insert(der.end(), 129, 0x11);
  der.push_back(0x02);
  der.push_back(0x81);
  der.insert(der.end(), 129, 0x22);
  const auto sig = ecdsa::parseDERSignature(der);
  ASSERT_TRUE(sig) << sig.error().message;
  // Equal addresses show that nothing was copied. R occupies bytes 4 to 132, its successor's
  // marker and length sit at 133 and 134, and S starts at 135.
  EXPECT_EQ(sig->r.data(), der.data() + 4);
  EXPECT_EQ(sig->r.size(), 129u);
  EXPECT_EQ(sig->s.data(), der.data() + 135);
  EXPECT_EQ(sig->s.size(), 129u);

  // At 264 bytes this cannot be taken for a compact signature, so decoding from text leads to the
  // same DER rules. The 129-byte integers are kept whole, giving 258 digits each.
  const auto whole = ecdsa::parseSignature(ToHex(der));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(ToHex(whole->r.Bytes()), std::string(258, '1'));
  EXPECT_EQ(ToHex(whole->s.Bytes()), std::string(258, '2'));
}

TEST(ParseSignatureTest, DecodingAndWrapping) {
  // Errors found after decoding are wrapped with the decoded size, the input size and the detected
  // format, while text that is in neither encoding gets a message with the input size alone. The
  // sizes show which decoder ran: AAAA as hex is 2 bytes, and 129 characters with a newline become
  // 96 bytes as base64.
  const std::string wrap = "error: invalid signature format (decoded ";
  const Case cases[] = {
      {"odd length", "abc",
       "error: signature must be valid hex or base64 encoded (input 3 chars)"},
      {"odd number of hex digits", std::string(127, 'a'),
       "error: signature must be valid hex or base64 encoded (input 127 "
       "chars)"},
      {"space", "AQID BAUG",
       "error: signature must be valid hex or base64 encoded (input 9 chars)"},
      {"url-safe base64", "-_-_",
       "error: signature must be valid hex or base64 encoded (input 4 chars)"},
      {"non-ascii counts bytes", "\xc3\xa9",
       "error: signature must be valid hex or base64 encoded (input 2 chars)"},
      {"hex before base64", "AAAA",
       wrap + "2 bytes from 4 chars, format detected as hex): signature too "
              "short"},
      {"empty", "",
       wrap + "0 bytes from 0 chars, format detected as hex): signature too "
              "short"},
      {"base64 of 01..08", "AQIDBAUGBwg=",
       wrap + "8 bytes from 12 chars, format detected as base64): invalid DER "
              "signature: missing sequence marker"},
      {"hex and a line break", std::string(128, 'a') + "\n",
       wrap + "96 bytes from 129 chars, format detected as base64): invalid "
              "DER signature: missing sequence marker"},
      {"ends after S marker", "3006020301020302",
       wrap + "8 bytes from 16 chars, format detected as hex): invalid DER "
              "signature: missing S length"},
      {"der r = s = 1 as hex", "3006020101020101", "01/01"},
      {"der r = s = 1 as base64", "MAYCAQECAQE=", "01/01"},
      {"base64 with line breaks", "MAYC\r\nAQEC\nAQE=\n", "01/01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(ecdsa::parseSignature(c.input)), c.want);
  }
}

TEST(ParseSignatureTest, CompactForms) {
  // 65 bytes is the longest compact form tested; the shorter ones are prefixes of this buffer.
  std::vector<uint8_t> bytes(65);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(0x30 + i);  // byte 0 is 0x30 as in DER
  }
  const std::span<const uint8_t> all(bytes);
  const std::string r32 = ToHex(all.first(32));
  const std::string s64 = ToHex(all.subspan(32, 32));
  // With 65 bytes s is still the last 32, so the byte at index 32, here 0x50, is skipped.
  const std::string s65 = ToHex(all.subspan(33, 32));
  // 63 bytes: r is the first 31, s the last 32.
  const std::string r63 = ToHex(all.first(31));
  // With 63 bytes the missing byte is taken from r, so s starts at index 31 and keeps its full 32
  // bytes.
  const std::string s63 = ToHex(all.subspan(31, 32));

  // A strict DER signature of 64 bytes (29-byte integers) is compact here.
  std::vector<uint8_t> der64 = {0x30, 62, 0x02, 29};
  // The header really does describe the content, since 2 + 29 + 2 + 29 = 62, yet the total of 64
  // bytes makes the parser split it at byte 32 without looking for DER.
  der64.insert(der64.end(), 29, 0x01);
  der64.insert(der64.end(), {0x02, 29});
  der64.insert(der64.end(), 29, 0x02);
  const std::span<const uint8_t> der(der64);

  const Case cases[] = {
      {"64 hex", ToHex(all.first(64)), r32 + "/" + s64},
      {"64 upper-case hex", Upper(ToHex(all.first(64))), r32 + "/" + s64},
      {"64 base64", ToBase64(all.first(64)), r32 + "/" + s64},
      {"63 hex", ToHex(all.first(63)), r63 + "/" + s63},
      {"63 base64", ToBase64(all.first(63)), r63 + "/" + s63},
      {"65 hex, first byte 0x30", ToHex(all), r32 + "/" + s65},
      {"64-byte DER", ToHex(der64),
       ToHex(der.first(32)) + "/" + ToHex(der.subspan(32))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(ecdsa::parseSignature(c.input)), c.want);
  }
}

// Keys with an even and an odd Y, found among the first few test secrets.
struct KeyPair {
  TestKey even;
  TestKey odd;
};

// Takes the first key of each parity, trying tags upward from 1. The loop ends only when both are
// found, so the result has both members filled.
KeyPair EvenAndOddKeys() {
  KeyPair pair{};
  bool have_even = false;
  bool have_odd = false;
  for (uint8_t tag = 1; !(have_even && have_odd); ++tag) {
    const TestKey k = MakeKey(tag);
    // In the compressed form the first byte gives the parity of Y: 0x02 for even and 0x03 for odd.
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

// Works on a copy and leaves the key as it was. The key must have at least one byte, because the
// first is overwritten.
std::vector<uint8_t> WithPrefix(std::span<const uint8_t> key, uint8_t prefix) {
  std::vector<uint8_t> out(key.begin(), key.end());
  out[0] = prefix;
  return out;
}

TEST(ParsePublicKeyTest, Messages) {
  const KeyPair keys = EvenAndOddKeys();
  const std::span<const uint8_t> even(keys.even.uncompressed);
  const std::span<const uint8_t> odd(keys.odd.uncompressed);
  // Both keys' uncompressed bytes are the expected output for every accepted encoding of that key,
  // including those with another prefix byte.
  const std::string even_point = "point " + ToHex(even);
  const std::string odd_point = "point " + ToHex(odd);
  const std::vector<uint8_t> p = FromHex(kFieldPrimeHex);
  const std::vector<uint8_t> ones(32, 0xFF);
  const std::vector<uint8_t> prefix04 = {0x04};
  const std::vector<uint8_t> prefix06 = {0x06};
  std::vector<uint8_t> off_curve(even.begin(), even.end());
  // The even key's Y has a low bit of 0, so this turns Y into Y + 1 and leaves X alone. The
  // coordinates stay well-formed and only the curve equation can reject them.
  off_curve[64] ^= 1;
  const std::string bad = "error: invalid public key format: ";

  // Base64 is tried before hex for keys, the reverse of signatures. The 128 hex digits of x||y are
  // valid base64 and become 96 bytes, but 66 or 130 digits are not a multiple of 4 and fall
  // through to hex. The 0x form has 68 characters and decodes to 51 bytes. For 65-byte keys the
  // order of checks is prefix, parity for 0x06 and 0x07, X range, Y range, then the curve; 0x05 is
  // handled like 0x04, with no parity check.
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
    EXPECT_EQ(Describe(ecdsa::parsePublicKey(c.input)), c.want);
  }
}

TEST(ParsePublicKeyTest, CompressedXFromPUpwardActsAsXMinusP) {
  // X = 1 lies on the curve; X = p + 1 must give the same two points, and
  // X = 2^256 - 1 (= 2^32 + 976 mod p) whatever that point is.
  std::vector<uint8_t> p_plus_1 = FromHex(kFieldPrimeHex);
  // The last byte of p is 0x2f, so adding 1 gives 0x30 with no carry into the byte before it.
  p_plus_1[31] += 1;
  // 63 zeros and a one make the 64 digits of a 32-byte X; with the two-digit prefix the text has
  // 66 characters and is read as hex.
  const std::string one = std::string(63, '0') + "1";
  // The prefix picks one of the two points that share an X, so both square roots are covered.
  for (const char* prefix : {"02", "03"}) {
    SCOPED_TRACE(prefix);
    const auto small = ecdsa::parsePublicKey(prefix + one);
    // This has to succeed first, since two failures with the same message would otherwise compare
    // as equal.
    ASSERT_TRUE(small) << small.error().message;
    EXPECT_EQ(Describe(ecdsa::parsePublicKey(prefix + ToHex(p_plus_1))),
              Describe(small));
    // 2^256 - 1 - p is 0x1000003d0, nine digits after 55 zeros. Whether that X has a point is not
    // asserted, just that both spellings give the same result.
    EXPECT_EQ(Describe(ecdsa::parsePublicKey(prefix + std::string(64, 'f'))),
              Describe(ecdsa::parsePublicKey(prefix + std::string(55, '0') +
                                             "1000003d0")));
  }
}

TEST(ECDSAVerifyTest, EveryKeyAndSignatureFormVerifiesTheSame) {
  const ECDSAVerifier verifier;
  const KeyPair keys = EvenAndOddKeys();
  const std::string_view message = R"({"amount":100,"to":"alice"})";
  // Equal as JSON but not as bytes, so it must be rejected: the message is verified as raw text.
  const std::string_view respaced = R"({"amount": 100, "to": "alice"})";
  for (const TestKey* key : {&keys.even, &keys.odd}) {
    const std::span<const uint8_t> u(key->uncompressed);
    // Y's parity is the low bit of the last key byte, which makes the prefix 0x06 or 0x07. The
    // wrong one of the two would be refused as a parse error.
    const uint8_t hybrid = static_cast<uint8_t>(0x06 | (u[64] & 1));
    // The other key is valid and parses, so using it has to give false and not an error.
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
    // The negated s is n - s, which verifies with the same r, so high and low values of s are both
    // accepted.
    const std::string sig_texts[] = {
        ToHex(sig),          Upper(ToHex(sig)), ToBase64(sig),
        ToHex(NegateS(sig)), ToHex(der),        ToBase64(der),
    };
    // 2 keys, 6 key texts and 6 signature texts make 72 combinations, each checked against the
    // right message, the respaced one and the wrong key.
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
  // r and s borrow from sig, and the cases below recombine them, so sig must not go away or change
  // before then.
  const std::span<const uint8_t> r(sig.data(), 32);
  const std::span<const uint8_t> s(sig.data() + 32, 32);
  const std::vector<uint8_t> n = FromHex(kOrderHex);

  // DER-style with the given integers, lengths below 128.
  auto der = [](std::span<const uint8_t> a, std::span<const uint8_t> b) {
    // The second byte stays 0x00 since the parser ignores the sequence length. Each integer's size
    // has to fit in one byte, as the 132 bytes of padded_r do: they are written as 0x84 and read
    // back as 132.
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
  // Schoolbook addition from the last, least significant byte. For example 0xf0 + 0x41 = 0x131
  // stores 0x31 and carries 1.
  for (int i = 31; i >= 0; --i) {
    const int v = r[i] + n[i] + carry;
    r_plus_n[i + 1] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  // The top byte holds the last carry, 0 or 1, so no bit of the sum is lost.
  r_plus_n[0] = static_cast<uint8_t>(carry);
  // 132 bytes with the same numeric value as r, so the length of an integer alone must not cause a
  // rejection.
  const std::vector<uint8_t> padded_r =
      Concat({std::vector<uint8_t>(100, 0), r});
  const std::vector<uint8_t> extra = {0xEE};
  const std::vector<uint8_t> one = {0x01};
  const std::vector<uint8_t> none;

  // Parsing does not check ranges, so zero, empty and too-large integers reach verification and
  // give false. Text that cannot be decoded gives an error that names the key or the signature.
  // The case with both bad reports the key, which fixes the order of parsing. In the 65-byte case
  // the extra 0xEE between r and s is skipped, so the verdict stays true.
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
    // The same message is used throughout, so a verdict depends on just the key and signature text
    // of the case.
    EXPECT_EQ(Describe(verifier.Verify(c.key, c.sig, AsBytes(message))),
              c.want);
  }
}

}  // namespace
}  // namespace orvanta::signature
