// The key caches against the paths that keep nothing: the same verdicts,
// keys and messages over the vector files and over keys one byte away from
// a held one.

#include <gtest/gtest.h>
#include <secp256k1.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "signature/crypto_backend.h"
#include "signature/ecdsa/public_key.h"
#include "signature/ecdsa_util.h"
#include "signature/mldsa65.h"
#include "signature/mldsa65/backends.h"
#include "signature/mldsa65/vectors.h"

namespace orvanta::signature {
namespace {

using mldsa65::kPublicKeyBytes;
using mldsa65::kSignatureBytes;
using orvanta::test::LoadMldsaCases;
using orvanta::test::MldsaCase;

const std::string kDataDir = ORVANTA_TEST_DATA_DIR;

std::span<const uint8_t, kPublicKeyBytes> Pk(const std::vector<uint8_t>& v) {
  return std::span<const uint8_t, kPublicKeyBytes>(v.data(), kPublicKeyBytes);
}

std::span<const uint8_t, kSignatureBytes> Sig(const std::vector<uint8_t>& v) {
  return std::span<const uint8_t, kSignatureBytes>(v.data(), kSignatureBytes);
}

// The cases of both ML-DSA-65 files that reach the core: right sizes and a
// message (not an external mu).
std::vector<MldsaCase> CoreCases() {
  std::vector<MldsaCase> out;
  for (const char* file :
       {"/mldsa_65_verify_test.json", "/mldsa_65_sign_seed_test.json"}) {
    for (auto& c : LoadMldsaCases(kDataDir + file)) {
      if (c.publicKey.size() == kPublicKeyBytes &&
          c.sig.size() == kSignatureBytes && c.msg.has_value() &&
          c.ctx.size() <= mldsa65::kMaxContextBytes) {
        out.push_back(std::move(c));
      }
    }
  }
  return out;
}

class CachedMLDSA65Test : public orvanta::test::BackendTest {};

// An expanded key verifies exactly what the encoded key verifies, under
// every context of the files, and gives the files' verdicts.
TEST_P(CachedMLDSA65Test, ExpandedKeyAgreesOverTheVectorFiles) {
  const auto cases = CoreCases();
  ASSERT_GT(cases.size(), 250u);
  int valid = 0;
  for (const MldsaCase& c : cases) {
    SCOPED_TRACE("tcId " + std::to_string(c.tcId) + ": " + c.comment);
    const bool plain =
        mldsa65::verify(Pk(c.publicKey), Sig(c.sig), *c.msg, c.ctx);
    bool expanded = false;
    mldsa65::SignatureParts parts;
    if (mldsa65::decodeSignature(&parts, Sig(c.sig))) {
      static mldsa65::ExpandedPublicKey key;
      mldsa65::expandPublicKey(&key, Pk(c.publicKey));
      expanded = mldsa65::verifyExpanded(key, &parts, *c.msg, c.ctx);
    }
    EXPECT_EQ(expanded, plain);
    EXPECT_EQ(plain, c.valid);
    valid += plain;
  }
  EXPECT_GT(valid, 100);
}

// The cache in front, small enough that keys come and go: each case three
// times in a row (a miss, an admitting miss, a hit), then the whole file
// again in its order, against the uncached verify with the empty context.
TEST_P(CachedMLDSA65Test, CacheAgreesOverTheVectorFiles) {
  const auto cases = CoreCases();
  MLDSA65KeyCache cache(4);
  int valid = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (const MldsaCase& c : cases) {
      SCOPED_TRACE("tcId " + std::to_string(c.tcId));
      const bool want = mldsa65::verify(Pk(c.publicKey), Sig(c.sig), *c.msg,
                                        std::span<const uint8_t>());
      for (int round = 0; round < (pass == 0 ? 3 : 1); ++round) {
        EXPECT_EQ(verifyCached(&cache, Pk(c.publicKey), Sig(c.sig), *c.msg),
                  want);
      }
      valid += want;
      ASSERT_LE(cache.size(), 4u);
    }
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(cache.size(), 0u);
}

// Keys one byte away from a held key (in rho, in t1, the last byte) never
// take its entry: each is false, as uncached, even once it is held itself,
// and the held key still verifies.
TEST_P(CachedMLDSA65Test, KeysOneByteAwayNeverHitTheHeldKey) {
  const auto cases = CoreCases();
  const MldsaCase* good = nullptr;
  for (const MldsaCase& c : cases) {
    if (c.valid && c.ctx.empty()) {
      good = &c;
      break;
    }
  }
  ASSERT_NE(good, nullptr);
  MLDSA65KeyCache cache(kMLDSA65CachedKeys);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        verifyCached(&cache, Pk(good->publicKey), Sig(good->sig), *good->msg));
  }
  ASSERT_EQ(cache.size(), 1u);
  std::vector<size_t> positions;
  for (size_t i = 0; i < 32; ++i) {
    positions.push_back(i);
  }
  for (size_t i = 32; i < kPublicKeyBytes; i += 97) {
    positions.push_back(i);
  }
  positions.push_back(kPublicKeyBytes - 1);
  for (size_t at : positions) {
    SCOPED_TRACE("byte " + std::to_string(at));
    std::vector<uint8_t> pk = good->publicKey;
    pk[at] ^= 0x01;
    const bool want = mldsa65::verify(Pk(pk), Sig(good->sig), *good->msg,
                                      std::span<const uint8_t>());
    EXPECT_FALSE(want);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(verifyCached(&cache, Pk(pk), Sig(good->sig), *good->msg), want);
    }
    EXPECT_TRUE(
        verifyCached(&cache, Pk(good->publicKey), Sig(good->sig), *good->msg));
  }
  EXPECT_EQ(cache.size(), positions.size() + 1);
}

ORVANTA_INSTANTIATE_BACKENDS(CachedMLDSA65Test);

// ECDSA: parsePublicKey with a cache gives what it gives without one: the
// same point or the same message.
std::string Outcome(const Result<ecdsa::ECDSAPublicKey>& key) {
  if (!key) {
    return "error: " + key.error().message;
  }
  std::array<uint8_t, 65> out;
  size_t len = out.size();
  if (!secp256k1_ec_pubkey_serialize(Secp256k1Context(), out.data(), &len,
                                     &key->point, SECP256K1_EC_UNCOMPRESSED)) {
    return "unserialisable point";
  }
  return test::ToHex(std::span<const uint8_t>(out.data(), len));
}

// The Wycheproof group keys in both forms, and keys one byte away from
// them: prefixes (other parity, hybrid, bad magic), X, Y and the last
// byte. Three times each through a cache that already holds the original.
TEST(CachedECDSATest, CacheAgreesOverWycheproofKeysAndNeighbours) {
  namespace json = boost::json;
  const json::value doc = json::parse(
      test::ReadFile(kDataDir + "/ecdsa_secp256k1_sha256_p1363_test.json"));
  std::vector<std::vector<uint8_t>> originals;
  for (const json::value& group : doc.at("testGroups").as_array()) {
    const std::vector<uint8_t> point = test::FromHex(
        std::string(group.at("publicKey").at("uncompressed").as_string()));
    ASSERT_EQ(point.size(), 65u);
    originals.push_back(point);
    std::vector<uint8_t> compressed(point.begin(), point.begin() + 33);
    compressed[0] = (point[64] & 1) ? 0x03 : 0x02;
    originals.push_back(compressed);
  }
  ASSERT_GT(originals.size(), 2u);

  ecdsa::ECDSAKeyCache cache(16);
  int failures = 0;
  for (const auto& original : originals) {
    std::vector<std::vector<uint8_t>> keys = {original};
    for (size_t at :
         {size_t{0}, size_t{1}, size_t{16}, size_t{32}, original.size() - 1}) {
      for (uint8_t flip : {0x01, 0x02, 0x04}) {
        auto k = original;
        k[at] ^= flip;
        keys.push_back(k);
      }
    }
    // The original first, so that its neighbours meet a held key.
    for (const auto& k : keys) {
      const std::string text = test::ToBase64(k);
      const std::string want = Outcome(ecdsa::parsePublicKey(text, nullptr));
      failures += want.starts_with("error: ");
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(test::ToHex(k) + " round " + std::to_string(round));
        EXPECT_EQ(Outcome(ecdsa::parsePublicKey(text, &cache)), want);
      }
      ASSERT_LE(cache.size(), 16u);
    }
  }
  // Both kinds were met: keys that decode and keys that fail.
  EXPECT_GT(failures, 0);
}

// A key that fails to decode is never held, however often it comes.
TEST(CachedECDSATest, FailingKeysAreNeverHeld) {
  ecdsa::ECDSAKeyCache cache(8);
  const auto pair = test::EvenAndOddKeys();
  // 0x06 with an odd Y: "ybit doesn't match oddness"; 0x01: bad magic.
  const std::vector<std::vector<uint8_t>> bad = {
      test::WithPrefix(pair.odd.uncompressed, 0x06),
      test::WithPrefix(pair.even.compressed, 0x01),
      test::WithPrefix(pair.even.uncompressed, 0x08),
  };
  for (const auto& k : bad) {
    const std::string text = test::ToHex(k);
    const std::string want = Outcome(ecdsa::parsePublicKey(text, nullptr));
    ASSERT_TRUE(want.starts_with("error: invalid public key format: ")) << want;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Outcome(ecdsa::parsePublicKey(text, &cache)), want);
    }
  }
  EXPECT_EQ(cache.size(), 0u);
  // The same point with the good prefix is held after its second miss.
  const std::string good = test::ToHex(pair.odd.uncompressed);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Outcome(ecdsa::parsePublicKey(good, &cache)),
              test::ToHex(pair.odd.uncompressed));
  }
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace orvanta::signature
