/*
 * Tests the string-level verifier, which takes an encoded key, an encoded signature and raw
 * message bytes, and returns either a verdict or an error. The fixture picks two known cases from
 * the vector file, and the helpers re-encode their bytes as base64 or hex and build the exact
 * error texts expected. The tests keep two outcomes apart: input that cannot be decoded to the
 * right size is an error, while well-sized input that does not verify is a false verdict.
 */
#include "signature/mldsa65.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "signature/mldsa65/vectors.h"

namespace orvanta::signature {
namespace {

using orvanta::test::LoadMldsaCases;
using orvanta::test::MldsaCase;

const std::string kDataDir = ORVANTA_TEST_DATA_DIR;

// Packs each 3 bytes into 24 bits and emits them as four 6-bit indexes, highest first: "Man" is
// 0x4D616E, whose top six bits are 19, and gives "TWFu".
std::string Base64(const std::vector<uint8_t>& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) {
      out.push_back(kAlphabet[(v >> s) & 63]);
    }
  }
  // One left-over byte fills two characters and needs two padding signs: "M" gives "TQ==". Two
  // left-over bytes fill three: "Ma" gives "TWE=".
  if (in.size() - i == 1) {
    const uint32_t v = in[i] << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    const uint32_t v = in[i] << 16 | in[i + 1] << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63],
            kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string Hex(const std::vector<uint8_t>& in) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : in) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Breaks text into lines of `width` characters ending in `eol`.
std::string Lines(const std::string& text, size_t width,
                  const std::string& eol) {
  // The last line gets eol too, even when it is short: "abcde" at width 2 gives "ab", "cd" and
  // "e", each ended. The width must be above zero or the loop would not advance.
  std::string out;
  for (size_t i = 0; i < text.size(); i += width) {
    out += text.substr(i, width) + eol;
  }
  return out;
}

std::vector<uint8_t> Bytes(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Constants in one source file are initialized in order of definition, so the prefixes must stand
// before the messages built from them.
const std::string kKeyPrefix = "failed to parse public key: ";
const std::string kSigPrefix = "failed to parse signature: ";
const std::string kKeyEncoding =
    kKeyPrefix + "public key must be base64 or hex encoded";
const std::string kSigEncoding =
    kSigPrefix + "signature must be base64 or hex encoded";

// n is the size after decoding, not the length of the encoded string.
std::string KeySize(int n) {
  return kKeyPrefix +
         "invalid ML-DSA65 public key size: expected 1952 bytes, got " +
         std::to_string(n);
}

std::string SigSize(int n) {
  return kSigPrefix +
         "invalid ML-DSA65 signature size: expected 3309 bytes, got " +
         std::to_string(n);
}

class MLDSA65VerifierTest : public ::testing::Test {
 protected:
  // The range-for keeps the temporary list alive for the whole loop, so its cases can be moved out
  // instead of copied. When one of the assertions below fails, GoogleTest does not run the test
  // body, which may therefore dereference both optionals.
  void SetUp() override {
    for (MldsaCase& c :
         LoadMldsaCases(kDataDir + "/mldsa_65_verify_test.json")) {
      if (c.tcId == 1) {
        baseline_ = std::move(c);
      } else if (c.tcId == 3) {
        with_context_ = std::move(c);
      }
    }
    ASSERT_TRUE(baseline_.has_value());
    ASSERT_TRUE(with_context_.has_value());
    ASSERT_TRUE(baseline_->valid && baseline_->ctx.empty());
    // The context must not be empty, or the table's row for a signature made with a context would
    // prove nothing.
    ASSERT_FALSE(with_context_->ctx.empty());
  }

  std::optional<MldsaCase> baseline_;
  std::optional<MldsaCase> with_context_;
  MLDSA65Verifier verifier_;
};

struct Case {
  std::string name;
  std::string key;
  std::string sig;
  std::vector<uint8_t> msg;
  std::optional<bool> want;  // verdict, or nullopt when an error is expected
  // Compared only when want is nullopt; rows with a verdict leave it empty.
  std::string error;
};

TEST_F(MLDSA65VerifierTest, Table) {
  const MldsaCase& b = *baseline_;
  const std::string key = Base64(b.publicKey);
  const std::string sig = Base64(b.sig);
  const std::vector<uint8_t> msg = *b.msg;
  // 1952 bytes are 650 groups of three plus two, so 651 * 4 = 2604 characters with one padding
  // sign. 3309 bytes are exactly 1103 groups, so the signature has 4412 characters and no padding.
  ASSERT_EQ(key.size(), 2604u);
  ASSERT_EQ(key.back(), '=');
  ASSERT_EQ(sig.size(), 4412u);

  const std::vector<uint8_t> ecdsa_sized(64, 0x11);
  // The rows show that base64 is tried before hex. The hex key has 3904 digits, a multiple of
  // four, so it reads as base64 and yields 3904 / 4 * 3 = 2928 bytes; 128 hex digits yield 96 in
  // the same way. The hex signature has 6618 digits, which is not a multiple of four, and so is
  // accepted as hex. Line breaks are allowed in base64 but not in hex. When key and signature are
  // both bad, the key's error is the one reported.
  const Case cases[] = {
      {"base64 key and signature", key, sig, msg, true, ""},
      {"base64 split by LF", Lines(key, 76, "\n"), Lines(sig, 64, "\n"), msg,
       true, ""},
      {"base64 split by CRLF", Lines(key, 64, "\r\n"), Lines(sig, 76, "\r\n"),
       msg, true, ""},
      {"hex signature (6618 digits)", key, Hex(b.sig), msg, true, ""},
      {"upper-case hex signature", key,
       [&] {
         std::string h = Hex(b.sig);
         for (char& c : h) {
           c = static_cast<char>(std::toupper(c));
         }
         return h;
       }(),
       msg, true, ""},
      {"hex signature and line break", key, Hex(b.sig) + "\n", msg,
       std::nullopt, kSigEncoding},
      {"hex key reads as base64", Hex(b.publicKey), sig, msg, std::nullopt,
       KeySize(2928)},
      {"key neither base64 nor hex", "not a key!", sig, msg, std::nullopt,
       kKeyEncoding},
      {"33-byte key", Base64(std::vector<uint8_t>(33, 2)), sig, msg,
       std::nullopt, KeySize(33)},
      {"key of only line breaks", "\r\n\n", sig, msg, std::nullopt, KeySize(0)},
      {"empty key", "", sig, msg, std::nullopt, KeySize(0)},
      {"key one byte short",
       Base64(std::vector<uint8_t>(b.publicKey.begin(), b.publicKey.end() - 1)),
       sig, msg, std::nullopt, KeySize(1951)},
      {"ECDSA-sized base64 signature", key, Base64(ecdsa_sized), msg,
       std::nullopt, SigSize(64)},
      {"ECDSA-sized hex signature reads as base64", key, Hex(ecdsa_sized), msg,
       std::nullopt, SigSize(96)},
      {"signature neither base64 nor hex", key, "sig-nature", msg, std::nullopt,
       kSigEncoding},
      {"signature with a byte appended", key,
       [&] {
         // One extra zero byte makes 3310, so the size check must answer before any verification
         // does.
         auto longer = b.sig;
         longer.push_back(0);
         return Base64(longer);
       }(),
       msg, std::nullopt, SigSize(3310)},
      {"both bad: the key is reported", "not a key!", "sig-nature", msg,
       std::nullopt, kKeyEncoding},
      {"bad key size and bad signature", Base64(std::vector<uint8_t>(33, 2)),
       Base64(ecdsa_sized), msg, std::nullopt, KeySize(33)},
      {"all-zero signature", key, Base64(std::vector<uint8_t>(3309, 0)), msg,
       false, ""},
      {"payload changed", key, sig, Bytes("Hello world "), false, ""},
      {"empty payload", key, sig, {}, false, ""},
      {"other 1952-byte key", Base64(std::vector<uint8_t>(1952, 7)), sig, msg,
       false, ""},
      {"signature made with a context", key, Base64(with_context_->sig),
       *with_context_->msg, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bool> got = verifier_.Verify(c.key, c.sig, c.msg);
    if (c.want.has_value()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not touched on
      // a result that holds a verdict.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << "verdict " << *got;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// Every case of the verify file with an empty context gives its verdict
// through the verifier, and every wrong-size case its size error.
TEST_F(MLDSA65VerifierTest, VerifyFile) {
  int checked = 0;
  int size_errors = 0;
  for (const MldsaCase& c :
       LoadMldsaCases(kDataDir + "/mldsa_65_verify_test.json")) {
    // Verify takes no context argument, so a case that was signed with one cannot be expressed
    // here.
    if (!c.ctx.empty()) {
      continue;
    }
    SCOPED_TRACE("tcId " + std::to_string(c.tcId) + ": " + c.comment);
    const Result<bool> got =
        verifier_.Verify(Base64(c.publicKey), Base64(c.sig), *c.msg);
    // The key is tested before the signature, in the order in which the verifier reports errors,
    // so a case with both sizes wrong would expect the key's message.
    if (c.publicKey.size() != 1952) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message,
                KeySize(static_cast<int>(c.publicKey.size())));
      ++size_errors;
    } else if (c.sig.size() != 3309) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, SigSize(static_cast<int>(c.sig.size())));
      ++size_errors;
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.valid);
    }
    ++checked;
  }
  // The core's vector test also sets aside seven wrong-size cases of this file, so all of them
  // have an empty context and are reached here.
  EXPECT_EQ(size_errors, 7);
  // A lower bound, so that an empty list or too many skipped cases cannot pass unnoticed.
  EXPECT_GT(checked, 150);
}

// The request fixture of the end-to-end tests verifies over the raw payload
// text as it stands in the body.
TEST_F(MLDSA65VerifierTest, RequestFixture) {
  std::ifstream in(kDataDir + "/mldsa65_request.json", std::ios::binary);
  ASSERT_TRUE(in) << "mldsa65_request.json missing";
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string body = ss.str();
  // The fields are cut out by their surrounding text instead of being parsed, because the
  // signature covers the payload's exact bytes and its spacing must survive.
  const std::string head = "{\"signedMessage\":{\"payload\":";
  const size_t sig_at = body.find(",\"signature\":\"");
  const size_t type_at = body.find("\",\"signatureType\":\"ml-dsa65\"");
  const size_t key_at = body.find(",\"publicKey\":\"");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(body.rfind(head, 0), 0u);
  ASSERT_NE(sig_at, std::string::npos);
  ASSERT_NE(type_at, std::string::npos);
  ASSERT_NE(key_at, std::string::npos);
  const std::string payload = body.substr(head.size(), sig_at - head.size());
  // 14 is the length of the marker just found, from its comma to the quote that opens the value.
  // The publicKey marker has the same length.
  const size_t sig_start = sig_at + 14;
  // The type marker begins with the quote that closes the signature, so type_at is one past the
  // signature's last character.
  const std::string sig = body.substr(sig_start, type_at - sig_start);
  const size_t key_start = key_at + 14;
  const std::string key =
      body.substr(key_start, body.find('"', key_start) - key_start);

  const Result<bool> got = verifier_.Verify(key, sig, Bytes(payload));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(*got);
  // One added space inside the payload text breaks it.
  const Result<bool> spaced = verifier_.Verify(key, sig, Bytes(" " + payload));
  // A changed payload is still well-formed input, so a false verdict is expected and not an error.
  ASSERT_TRUE(spaced.has_value());
  EXPECT_FALSE(*spaced);
}

}  // namespace
}  // namespace orvanta::signature
