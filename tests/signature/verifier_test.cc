#include "signature/verifier.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvanta::signature {
namespace {

// FakeVerifier returns a set result and records each call.
class FakeVerifier final : public Verifier {
 public:
  explicit FakeVerifier(Result<bool> result) : result_(std::move(result)) {}

  Result<bool> Verify(std::string_view publicKeyStr,
                      std::string_view signatureStr,
                      std::span<const uint8_t> message) const override {
    calls.push_back(Call{std::string(publicKeyStr), std::string(signatureStr),
                         std::string(message.begin(), message.end()),
                         message.data()});
    return result_;
  }

  struct Call {
    std::string publicKey;
    std::string signature;
    std::string message;
    const uint8_t* messageData;
  };
  mutable std::vector<Call> calls;

 private:
  Result<bool> result_;
};

types::SignedMessage Message(std::string type, std::string_view payload) {
  return types::SignedMessage{payload, "the signature", std::move(type),
                              "the key"};
}

TEST(VerificationServiceTest, DispatchesByExactName) {
  const std::string payload = "{\"a\": 1}";
  for (const std::string type : {"ecdsa", "ml-dsa65"}) {
    SCOPED_TRACE(type);
    FakeVerifier ecdsa(true);
    FakeVerifier mldsa(false);
    const VerificationService service(ecdsa, mldsa);
    auto got = service.VerifySignedMessage(Message(type, payload));
    const bool is_ecdsa = type == "ecdsa";
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, is_ecdsa);
    const FakeVerifier& called = is_ecdsa ? ecdsa : mldsa;
    const FakeVerifier& idle = is_ecdsa ? mldsa : ecdsa;
    ASSERT_EQ(called.calls.size(), 1u);
    EXPECT_TRUE(idle.calls.empty());
    // Key first, signature second, the payload bytes themselves third.
    EXPECT_EQ(called.calls[0].publicKey, "the key");
    EXPECT_EQ(called.calls[0].signature, "the signature");
    EXPECT_EQ(called.calls[0].message, payload);
    EXPECT_EQ(called.calls[0].messageData,
              reinterpret_cast<const uint8_t*>(payload.data()));
  }
}

TEST(VerificationServiceTest, VerifierErrorPassesUnchanged) {
  FakeVerifier ecdsa(Fail("failed to parse public key: invalid length"));
  FakeVerifier mldsa(true);
  const VerificationService service(ecdsa, mldsa);
  auto got = service.VerifySignedMessage(Message("ecdsa", "1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "failed to parse public key: invalid length");
}

TEST(VerificationServiceTest, UnsupportedNames) {
  const std::string names[] = {"",
                               "ECDSA",
                               "Ecdsa",
                               "ecdsa ",
                               " ecdsa",
                               "ec-dsa",
                               "ML-DSA65",
                               "ml-dsa-65",
                               "mldsa65",
                               "ml-dsa65\n",
                               "\"ecdsa\"",
                               std::string("ecdsa\0", 6),
                               "rsa\x01\x7f<&>"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    FakeVerifier ecdsa(true);
    FakeVerifier mldsa(true);
    const VerificationService service(ecdsa, mldsa);
    auto got = service.VerifySignedMessage(Message(name, "1"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "unsupported signature type: " + name);
    EXPECT_TRUE(ecdsa.calls.empty());
    EXPECT_TRUE(mldsa.calls.empty());
  }
}

TEST(NewVerificationServiceTest, RejectsUnsupportedName) {
  auto service = NewVerificationService();
  ASSERT_NE(service, nullptr);
  auto got = service->VerifySignedMessage(Message("rsa", "1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "unsupported signature type: rsa");
}

std::string Hex(const std::vector<uint8_t>& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s.push_back(kDigits[v >> 4]);
    s.push_back(kDigits[v & 0xF]);
  }
  return s;
}

TEST(DecodeBase64OrHexTest, AcceptanceRules) {
  const struct {
    std::string name;
    std::string text;
    std::optional<std::string> want;  // hex of the bytes; nullopt = failure
  } cases[] = {
      {"empty", "", ""},
      {"only line breaks", "\r\n\n\r", ""},
      {"one group", "AQID", "010203"},
      {"two symbols and ==", "AQIDBA==", "01020304"},
      {"three symbols and =", "AQIDBAU=", "0102030405"},
      {"all symbols", "+/09azAZ", "fbfd3d6b3019"},
      {"LF lines", "AQID\nBAU=\n", "0102030405"},
      {"CRLF lines", "AQ\r\nID\r\nBA==\r\n", "01020304"},
      {"line break between pads", "AQIDBA=\r\n=\n", "01020304"},
      {"non-canonical final bits, one byte", "AB==", "00"},
      {"non-canonical final bits, two bytes", "AQJ=", "0102"},
      {"no padding, not hex", "AQIDBA", std::nullopt},
      {"no padding, three symbols", "AQIDBAU", std::nullopt},
      {"single pad after two symbols", "AQIDBA=", std::nullopt},
      {"two pads after three symbols", "AQIDBAU==", std::nullopt},
      {"three pads", "AQIDBA===", std::nullopt},
      {"pad first in group", "=AQI", std::nullopt},
      {"pad second in group", "A===", std::nullopt},
      {"data after padding", "AQ==AQID", std::nullopt},
      {"space instead of line break", "AQID BA==", std::nullopt},
      {"tab", "AQID\tBA==", std::nullopt},
      {"URL-safe minus", "ab-c", std::nullopt},
      {"URL-safe underscore", "ab_c", std::nullopt},
      {"byte outside the alphabet", "AQ\xff=", std::nullopt},
      {"NUL", std::string("AQ\0=", 4), std::nullopt},
      // Hex digits in a multiple of 4 are base64.
      {"eight hex digits read as base64", "deadbeef", "75e69d6de79f"},
      {"four hex digits read as base64", "00ff", "d347df"},
      {"multiple of 4 with line break", "deadbeef\n", "75e69d6de79f"},
      // Two more than a multiple of 4 fails base64 and is hex.
      {"six hex digits", "deadbe", "deadbe"},
      {"six upper-case hex digits", "DEADBE", "deadbe"},
      {"six mixed-case hex digits", "DeAdbE", "deadbe"},
      {"two hex digits", "0f", "0f"},
      {"hex followed by line break", "deadbe\n", std::nullopt},
      {"hex with CR", "\rdeadbe", std::nullopt},
      {"hex with space", "dead be", std::nullopt},
      {"0x prefix", "0xdead", std::nullopt},
      {"odd number of hex digits", "abc", std::nullopt},
      {"odd hex with padding is base64", "abc=", "69b7"},
      {"non-hex letter", "0g", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeBase64OrHex(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(Hex(*got), *c.want);
    } else {
      EXPECT_FALSE(got) << Hex(*got);
    }
  }
}

TEST(DecodeBase64OrHexTest, LongTextWithLineBreaks) {
  std::vector<uint8_t> bytes(300);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  // 300 bytes are 400 base64 symbols; one hex round trip checks them.
  const std::string hex = Hex(bytes);
  auto from_hex = decodeHex(hex);
  ASSERT_TRUE(from_hex);
  EXPECT_EQ(*from_hex, bytes);

  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t w = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) {
      b64.push_back(kAlphabet[w >> s & 0x3F]);
    }
    if (b64.size() % 78 == 76) {
      b64 += "\r\n";
    }
  }
  auto got = decodeBase64OrHex(b64);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes);
}

}  // namespace
}  // namespace orvanta::signature
