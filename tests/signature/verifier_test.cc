/*
 * Checks that the verification service picks a verifier by the message's type name and passes
 * arguments, verdicts and errors through unchanged. Most tests give the service two fakes that
 * record their calls, then look at which fake was reached and with what. The last test uses the
 * service built by NewVerificationService.
 */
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
    // The arguments are views, so their text is copied to outlive the call. The raw data pointer
    // is kept beside the copy so that a test can compare addresses as well as contents.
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
  // mutable because Verify is const in the interface and still has to record.
  mutable std::vector<Call> calls;

 private:
  Result<bool> result_;
};

// The message refers to the payload's bytes without copying them, so the caller's text must
// outlive the returned value.
types::SignedMessage Message(std::string type, std::string_view payload) {
  return types::SignedMessage{payload, "the signature", std::move(type),
                              "the key"};
}

TEST(VerificationServiceTest, DispatchesByExactName) {
  const std::string payload = "{\"a\": 1}";
  for (const std::string type : {"ecdsa", "ml-dsa65"}) {
    SCOPED_TRACE(type);
    // The fakes give opposite verdicts, so the result alone already tells which one answered. They
    // are declared before the service because it calls these very objects.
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
    // Equal contents could come from a copy; equal addresses show that the verifier sees the
    // caller's own payload bytes.
    EXPECT_EQ(called.calls[0].messageData,
              reinterpret_cast<const uint8_t*>(payload.data()));
  }
}

TEST(VerificationServiceTest, VerifierErrorPassesUnchanged) {
  // The whole text must come back as it is, with no prefix added by the service.
  FakeVerifier ecdsa(Fail("failed to parse public key: invalid length"));
  FakeVerifier mldsa(true);
  const VerificationService service(ecdsa, mldsa);
  auto got = service.VerifySignedMessage(Message("ecdsa", "1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "failed to parse public key: invalid length");
}

TEST(VerificationServiceTest, UnsupportedNames) {
  // Near misses in case, spacing and punctuation, since the match must be exact. The explicit
  // length 6 keeps the trailing NUL, which the plain literal constructor would drop. The last name
  // holds control and markup characters, which must appear unescaped in the error.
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
    // Both fakes would answer true, so a name wrongly accepted shows up as a verdict instead of an
    // error.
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
  // An unsupported name needs no real key or signature to get a definite answer.
  auto got = service->VerifySignedMessage(Message("rsa", "1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "unsupported signature type: rsa");
}

}  // namespace
}  // namespace orvanta::signature
