/*
 * Runs the ML-DSA-65 core functions against Wycheproof vectors, with the backend as the test
 * parameter. The two file tests check the number of cases loaded, set aside those that cannot be
 * verified, and pass the rest to verify, verifyMu or messageRepresentative. Their closing counts
 * pin how many cases were really verified, so a filter that skips too much fails the test.
 */
#include "signature/mldsa65/verify.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "signature/mldsa65/backends.h"
#include "signature/mldsa65/params.h"
#include "signature/mldsa65/vectors.h"

namespace orvanta::signature::mldsa65 {
namespace {

using orvanta::test::LoadMldsaCases;
using orvanta::test::MldsaCase;

const std::string kDataDir = ORVANTA_TEST_DATA_DIR;

bool HasFlag(const MldsaCase& c, const std::string& flag) {
  for (const auto& f : c.flags) {
    if (f == flag) {
      return true;
    }
  }
  return false;
}

// The span's extent is fixed and the vector's size is not checked here, so the key must already be
// known to hold kPublicKeyBytes bytes. The span borrows the storage of c.
std::span<const uint8_t, kPublicKeyBytes> Pk(const MldsaCase& c) {
  return std::span<const uint8_t, kPublicKeyBytes>(c.publicKey.data(),
                                                   kPublicKeyBytes);
}

// Has the same precondition as Pk, for the signature's size.
std::span<const uint8_t, kSignatureBytes> Sig(const MldsaCase& c) {
  return std::span<const uint8_t, kSignatureBytes>(c.sig.data(),
                                                   kSignatureBytes);
}

class VectorTest : public orvanta::test::BackendTest {};

TEST_P(VectorTest, VerifyFile) {
  const auto cases = LoadMldsaCases(kDataDir + "/mldsa_65_verify_test.json");
  ASSERT_EQ(cases.size(), 210u);
  int verified = 0;
  for (const MldsaCase& c : cases) {
    SCOPED_TRACE("tcId " + std::to_string(c.tcId) + ": " + c.comment);
    if (c.publicKey.size() != kPublicKeyBytes ||
        c.sig.size() != kSignatureBytes) {
      // Wrong sizes never reach the core; the verifier reports them.
      EXPECT_FALSE(c.valid);
      continue;
    }
    ASSERT_TRUE(c.msg.has_value());
    EXPECT_EQ(verify(Pk(c), Sig(c), *c.msg, c.ctx), c.valid);
    ++verified;
  }
  // Seven cases have a key or signature of the wrong size, which leaves 203.
  EXPECT_EQ(verified, 210 - 7);
}

TEST_P(VectorTest, SignSeedFile) {
  const auto cases = LoadMldsaCases(kDataDir + "/mldsa_65_sign_seed_test.json");
  ASSERT_EQ(cases.size(), 105u);
  int verified = 0;
  for (const MldsaCase& c : cases) {
    SCOPED_TRACE("tcId " + std::to_string(c.tcId) + ": " + c.comment);
    if (HasFlag(c, "IncorrectPrivateKeyLength")) {
      // A signing-side fault with no signature to check.
      EXPECT_TRUE(c.sig.empty());
      continue;
    }
    ASSERT_EQ(c.publicKey.size(), kPublicKeyBytes);
    // An over-long context stops the work before mu exists, so the refusal itself is what gets
    // checked.
    if (HasFlag(c, "InvalidContext")) {
      ASSERT_TRUE(c.msg.has_value());
      uint8_t mu[kMuBytes];
      EXPECT_GT(c.ctx.size(), kMaxContextBytes);
      EXPECT_FALSE(messageRepresentative(mu, Pk(c), *c.msg, c.ctx));
      continue;
    }
    ASSERT_TRUE(c.valid);
    ASSERT_EQ(c.sig.size(), kSignatureBytes);
    ASSERT_TRUE(c.mu.has_value());
    // Cases given only by mu skip this block and exercise verifyMu alone. With a message,
    // comparing mu with the file's value tells a hashing error from a verification error.
    if (c.msg.has_value()) {
      uint8_t mu[kMuBytes];
      ASSERT_TRUE(messageRepresentative(mu, Pk(c), *c.msg, c.ctx));
      EXPECT_EQ(std::vector<uint8_t>(mu, mu + kMuBytes), *c.mu);
      EXPECT_TRUE(verify(Pk(c), Sig(c), *c.msg, c.ctx));
    }
    EXPECT_TRUE(verifyMu(Pk(c), Sig(c), c.mu->data()));
    ++verified;
  }
  // The two branches that skip take 4 cases together, which leaves 101.
  EXPECT_EQ(verified, 105 - 4);
}

// Context limits: 255 bytes is a valid length, 256 is not.
TEST_P(VectorTest, ContextLengthLimit) {
  const auto cases = LoadMldsaCases(kDataDir + "/mldsa_65_verify_test.json");
  ASSERT_FALSE(cases.empty());
  const MldsaCase& c = cases[0];
  const std::vector<uint8_t> ctx255(255, 'A');
  const std::vector<uint8_t> ctx256(256, 'A');
  uint8_t mu[kMuBytes];
  // FIPS 204 encodes the context length in one byte, so 255 is the largest length that fits.
  EXPECT_TRUE(messageRepresentative(mu, Pk(c), *c.msg, ctx255));
  EXPECT_FALSE(messageRepresentative(mu, Pk(c), *c.msg, ctx256));
  EXPECT_FALSE(verify(Pk(c), Sig(c), *c.msg, ctx256));
}

ORVANTA_INSTANTIATE_BACKENDS(VectorTest);

}  // namespace
}  // namespace orvanta::signature::mldsa65
