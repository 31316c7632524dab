// The 8-lane verifier and VerifyBatch against libsecp256k1: random
// signatures at every fill and lane, crafted edge cases, Wycheproof's
// vectors, and the scalar path.

#include "signature/ecdsa/batch.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <secp256k1.h>

#include <array>
#include <boost/json.hpp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "signature/crypto_backend.h"
#include "signature/ecdsa/verifier.h"
#include "signature/ecdsa_util.h"
#include "util/cpu.h"

namespace orvanta::signature::ecdsa {
namespace {

using Bytes32 = std::array<uint8_t, 32>;

// The lanes of the kernel: a batch holds up to this many jobs.
constexpr int kLanes = 8;

constexpr Bytes32 kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
                            0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B,
                            0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

const secp256k1_context* Ctx() { return Secp256k1Context(); }

SignatureInteger Integer(const Bytes32& v) {
  SignatureInteger i;
  std::memcpy(i.bytes.data(), v.data(), 32);
  i.size = 32;
  return i;
}

// NMinus returns n - v for 0 < v < n.
Bytes32 NMinus(const Bytes32& v) {
  Bytes32 out;
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    const int d = kOrder[i] - v[i] - borrow;
    borrow = d < 0 ? 1 : 0;
    out[i] = static_cast<uint8_t>(d + (borrow << 8));
  }
  return out;
}

// KeyHex returns a job's key, compressed, in hex.
std::string KeyHex(const EcdsaJob& job) {
  std::array<uint8_t, 33> key;
  size_t len = key.size();
  secp256k1_ec_pubkey_serialize(Ctx(), key.data(), &len, &job.key.point,
                                SECP256K1_EC_COMPRESSED);
  return test::ToHex(key);
}

// Signer makes random keys and valid signatures (half of them with high
// s), and one-bit-off copies of them.
class Signer {
 public:
  explicit Signer(uint64_t seed) : rng_(seed) {
    for (auto& k : keys_) {
      k = NewSecret();
    }
  }

  Bytes32 Random32() {
    Bytes32 out;
    for (size_t i = 0; i < out.size(); i += 8) {
      const uint64_t w = rng_();
      std::memcpy(out.data() + i, &w, 8);
    }
    return out;
  }

  Bytes32 NewSecret() {
    for (;;) {
      const Bytes32 s = Random32();
      if (secp256k1_ec_seckey_verify(Ctx(), s.data())) {
        return s;
      }
    }
  }

  // Sign returns a valid job under `secret` over `digest`.
  EcdsaJob Sign(const Bytes32& secret, const Bytes32& digest) {
    secp256k1_ecdsa_signature sig;
    std::array<uint8_t, 64> compact;
    EcdsaJob job;
    if (!secp256k1_ecdsa_sign(Ctx(), &sig, digest.data(), secret.data(),
                              nullptr, nullptr) ||
        !secp256k1_ecdsa_signature_serialize_compact(Ctx(), compact.data(),
                                                     &sig) ||
        !secp256k1_ec_pubkey_create(Ctx(), &job.key.point, secret.data())) {
      std::abort();
    }
    std::memcpy(job.r.data(), compact.data(), 32);
    std::memcpy(job.s.data(), compact.data() + 32, 32);
    if (rng_() & 1) {
      job.s = NMinus(job.s);
    }
    job.digest = digest;
    return job;
  }

  // Valid signs a random digest with a new key one time in four, else with
  // one of a few kept keys (key making costs as much as signing).
  EcdsaJob Valid() {
    const Bytes32 secret =
        rng_() % 4 == 0 ? NewSecret() : keys_[rng_() % keys_.size()];
    return Sign(secret, Random32());
  }

  // OneBitOff flips one random bit of r, s, the digest or the key's x
  // (until the key still decodes); false when r or s left [1, n - 1].
  bool OneBitOff(EcdsaJob& job) {
    const unsigned bit = rng_() % 256;
    const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    switch (rng_() % 4) {
      case 0:
        job.r[bit / 8] ^= mask;
        break;
      case 1:
        job.s[bit / 8] ^= mask;
        break;
      case 2:
        job.digest[bit / 8] ^= mask;
        break;
      default: {
        std::array<uint8_t, 33> key;
        size_t len = key.size();
        secp256k1_ec_pubkey_serialize(Ctx(), key.data(), &len, &job.key.point,
                                      SECP256K1_EC_COMPRESSED);
        for (;;) {
          std::array<uint8_t, 33> flipped = key;
          const unsigned b = rng_() % 256;
          flipped[1 + b / 8] ^= static_cast<uint8_t>(1u << (b % 8));
          if (secp256k1_ec_pubkey_parse(Ctx(), &job.key.point, flipped.data(),
                                        flipped.size())) {
            break;
          }
        }
      }
    }
    EcdsaJob checked;
    return PrepareJob(job.key, Integer(job.r), Integer(job.s), job.digest,
                      checked);
  }

  // Invalid returns a one-bit-off job that still enters a batch.
  EcdsaJob Invalid() {
    for (;;) {
      EcdsaJob job = Valid();
      if (OneBitOff(job)) {
        return job;
      }
      ++rejected_;
    }
  }

  uint64_t Next() { return rng_(); }
  uint64_t rejected() const { return rejected_; }

 private:
  std::mt19937_64 rng_;
  std::array<Bytes32, 16> keys_;
  uint64_t rejected_ = 0;
};

class LanesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HostCpuFeatures().avx512ifma) {
      GTEST_SKIP() << "this CPU lacks AVX-512 IFMA: the lanes not tested";
    }
  }
};

// Tally counts a differential run.
struct Tally {
  uint64_t signatures = 0;
  uint64_t valid = 0;
  uint64_t flagged = 0;
  uint64_t differences = 0;
  uint64_t wrong = 0;
};

// RunDifferential verifies `count` signatures in batches through the lanes
// and each through libsecp256k1: fill levels 1 to 8 in turn, and in each
// batch one odd lane, at every position in turn, among the others: one
// invalid among valid ones, one valid among invalid ones, or each lane
// drawn at random.
Tally RunDifferential(uint64_t count, uint64_t seed) {
  Signer signer(seed);
  Tally t;
  for (uint64_t batch = 0; t.signatures < count; ++batch) {
    const size_t fill = 1 + batch % kLanes;
    const size_t odd = (batch / kLanes) % fill;
    const int mode = static_cast<int>(signer.Next() % 3);
    std::vector<EcdsaJob> jobs;
    std::vector<bool> want;
    for (size_t i = 0; i < fill; ++i) {
      bool valid;
      if (mode == 2) {
        valid = signer.Next() & 1;
      } else {
        valid = (i == odd) == (mode == 1);
      }
      jobs.push_back(valid ? signer.Valid() : signer.Invalid());
      want.push_back(valid);
    }
    std::array<bool, kLanes> verdicts{}, flagged{};
    if (!VerifyOnLanes(jobs, std::span(verdicts.data(), fill),
                       std::span(flagged.data(), fill))) {
      ADD_FAILURE() << "VerifyOnLanes refused a batch of " << fill;
      return t;
    }
    for (size_t i = 0; i < fill; ++i) {
      const bool reference = VerifyJobWithSecp256k1(jobs[i]);
      if (verdicts[i] != reference) {
        ++t.differences;
        ADD_FAILURE() << "lane " << i << " of " << fill << ": lanes say "
                      << verdicts[i] << ", libsecp256k1 " << reference << "; r "
                      << test::ToHex(jobs[i].r) << " s "
                      << test::ToHex(jobs[i].s) << " digest "
                      << test::ToHex(jobs[i].digest) << " key "
                      << KeyHex(jobs[i]);
      }
      t.wrong += reference != want[i];
      t.valid += reference;
      t.flagged += flagged[i];
    }
    t.signatures += fill;
  }
  return t;
}

TEST_F(LanesTest, RandomSignaturesAgreeWithLibsecp256k1) {
  const Tally t = RunDifferential(20000, 1);
  EXPECT_EQ(t.differences, 0u);
  // One bit off never verifies; a valid signature always does.
  EXPECT_EQ(t.wrong, 0u);
  EXPECT_GT(t.valid, t.signatures / 4);
  EXPECT_LT(t.valid, t.signatures * 3 / 4);
  // Random signatures meet no exceptional case.
  EXPECT_EQ(t.flagged, 0u);
}

// The long run: ORVANTA_ECDSA_DIFFERENTIAL=<count> (and
// ORVANTA_ECDSA_DIFFERENTIAL_SEED=<seed>, so runs in parallel differ).
TEST_F(LanesTest, DifferentialCampaign) {
  const char* count = std::getenv("ORVANTA_ECDSA_DIFFERENTIAL");
  if (count == nullptr) {
    GTEST_SKIP() << "set ORVANTA_ECDSA_DIFFERENTIAL=<signatures> to run";
  }
  const char* seed = std::getenv("ORVANTA_ECDSA_DIFFERENTIAL_SEED");
  const Tally t = RunDifferential(std::strtoull(count, nullptr, 10),
                                  seed ? std::strtoull(seed, nullptr, 10) : 2);
  std::printf(
      "differential: %llu signatures, %llu valid, %llu flagged, %llu "
      "differences, %llu against the expected verdict\n",
      static_cast<unsigned long long>(t.signatures),
      static_cast<unsigned long long>(t.valid),
      static_cast<unsigned long long>(t.flagged),
      static_cast<unsigned long long>(t.differences),
      static_cast<unsigned long long>(t.wrong));
  EXPECT_EQ(t.differences, 0u);
  EXPECT_EQ(t.wrong, 0u);
}

// Scalar arithmetic mod n and points through libsecp256k1's key functions,
// for building the crafted cases.
class Craft {
 public:
  Craft() {
    BIGNUM* n = nullptr;
    BN_hex2bn(
        &n, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
    n_.reset(n);
  }

  struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
  };
  using Bn = std::unique_ptr<BIGNUM, BnFree>;

  Bn FromBytes(const Bytes32& v) {
    return Bn(BN_bin2bn(v.data(), 32, nullptr));
  }
  Bytes32 ToBytes(const Bn& v) {
    Bn m(BN_new());
    BN_nnmod(m.get(), v.get(), n_.get(), ctx_.get());
    Bytes32 out;
    BN_bn2binpad(m.get(), out.data(), 32);
    return out;
  }
  Bytes32 Word(unsigned long w) {
    Bn v(BN_new());
    BN_set_word(v.get(), w);
    return ToBytes(v);
  }
  Bytes32 Mul(const Bytes32& a, const Bytes32& b) {
    Bn r(BN_new());
    BN_mod_mul(r.get(), FromBytes(a).get(), FromBytes(b).get(), n_.get(),
               ctx_.get());
    return ToBytes(r);
  }
  Bytes32 Sub(const Bytes32& a, const Bytes32& b) {
    Bn r(BN_new());
    BN_mod_sub(r.get(), FromBytes(a).get(), FromBytes(b).get(), n_.get(),
               ctx_.get());
    return ToBytes(r);
  }
  Bytes32 Div(const Bytes32& a, const Bytes32& b) {
    Bn inv(BN_mod_inverse(nullptr, FromBytes(b).get(), n_.get(), ctx_.get()));
    Bn r(BN_new());
    BN_mod_mul(r.get(), FromBytes(a).get(), inv.get(), n_.get(), ctx_.get());
    return ToBytes(r);
  }
  Bytes32 Reduce(const Bytes32& a) { return ToBytes(FromBytes(a)); }

  // Times returns k G (k in [1, n - 1]).
  secp256k1_pubkey Times(const Bytes32& k) {
    secp256k1_pubkey p;
    EXPECT_TRUE(secp256k1_ec_pubkey_create(Ctx(), &p, k.data()));
    return p;
  }
  secp256k1_pubkey Scale(secp256k1_pubkey p, const Bytes32& k) {
    EXPECT_TRUE(secp256k1_ec_pubkey_tweak_mul(Ctx(), &p, k.data()));
    return p;
  }
  secp256k1_pubkey Negate(secp256k1_pubkey p) {
    EXPECT_TRUE(secp256k1_ec_pubkey_negate(Ctx(), &p));
    return p;
  }
  secp256k1_pubkey Sum(const secp256k1_pubkey& a, const secp256k1_pubkey& b) {
    const secp256k1_pubkey* both[2] = {&a, &b};
    secp256k1_pubkey s;
    EXPECT_TRUE(secp256k1_ec_pubkey_combine(Ctx(), &s, both, 2));
    return s;
  }
  Bytes32 X(const secp256k1_pubkey& p) {
    std::array<uint8_t, 65> out;
    size_t len = out.size();
    EXPECT_TRUE(secp256k1_ec_pubkey_serialize(Ctx(), out.data(), &len, &p,
                                              SECP256K1_EC_UNCOMPRESSED));
    Bytes32 x;
    std::memcpy(x.data(), out.data() + 1, 32);
    return x;
  }

  // WithS makes a valid signature with the given s over digest e: R = k G,
  // r = x(R) mod n, and the key d = (s k - e) / r, so s = (e + r d) / k.
  EcdsaJob WithS(const Bytes32& s, const Bytes32& e, const Bytes32& k) {
    EcdsaJob job;
    job.r = Reduce(X(Times(k)));
    job.s = s;
    job.digest = e;
    const Bytes32 d = Div(Sub(Mul(s, k), Reduce(e)), job.r);
    job.key.point = Times(d);
    return job;
  }

 private:
  Bn n_;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx_{BN_CTX_new(),
                                                       BN_CTX_free};
};

struct Crafted {
  std::string name;
  EcdsaJob job;
  bool want;
  // The lanes must flag it (an infinity on the way), or must not.
  enum { kAny, kFlagged, kNotFlagged } flag = kAny;
};

std::vector<Crafted> CraftedCases() {
  Craft c;
  Signer signer(99);
  std::vector<Crafted> out;
  const Bytes32 e = signer.Random32();
  const Bytes32 s = signer.NewSecret();

  // R with x in (n, p), so r = x - n: the first such x on the curve.
  {
    secp256k1_pubkey big_r;
    Bytes32 x = kOrder;
    for (;;) {
      for (int i = 31; i >= 0 && ++x[i] == 0; --i) {
      }
      std::array<uint8_t, 33> enc;
      enc[0] = 0x02;
      std::memcpy(enc.data() + 1, x.data(), 32);
      if (secp256k1_ec_pubkey_parse(Ctx(), &big_r, enc.data(), enc.size())) {
        break;
      }
    }
    EcdsaJob job;
    job.r = c.Reduce(x);
    job.s = s;
    job.digest = e;
    // Q = (R - u1 G) / u2 = (s / r) R - (e / r) G.
    job.key.point = c.Sum(c.Scale(big_r, c.Div(s, job.r)),
                          c.Negate(c.Times(c.Div(c.Reduce(e), job.r))));
    out.push_back({"x(R) in (n, p), r = x - n", job, true, Crafted::kAny});
    EcdsaJob off = job;
    off.s = c.Sub(s, c.Word(1));
    out.push_back(
        {"x(R) in (n, p), s one less", off, false, Crafted::kNotFlagged});
  }
  // u1 G + u2 Q at infinity: Q = -(e / r) G.
  {
    EcdsaJob job;
    job.r = signer.NewSecret();
    job.s = s;
    job.digest = e;
    job.key.point = c.Negate(c.Times(c.Div(c.Reduce(e), job.r)));
    out.push_back({"u1 G + u2 Q = infinity", job, false, Crafted::kFlagged});
  }
  // u1 G = u2 Q: Q = (e / r) G, R = 2 u1 G = (2e / s) G.
  {
    EcdsaJob job;
    job.s = s;
    job.digest = e;
    job.r = c.Reduce(c.X(c.Times(c.Div(c.Mul(c.Word(2), c.Reduce(e)), s))));
    job.key.point = c.Times(c.Div(c.Reduce(e), job.r));
    out.push_back({"u1 G = u2 Q", job, true, Crafted::kAny});
  }
  // s = 1, 2, n - 1.
  for (const auto& [name, value] : std::vector<std::pair<std::string, Bytes32>>{
           {"s = 1", c.Word(1)},
           {"s = 2", c.Word(2)},
           {"s = n - 1", c.Sub(c.Word(0), c.Word(1))}}) {
    out.push_back({name, c.WithS(value, e, signer.NewSecret()), true,
                   Crafted::kNotFlagged});
  }
  // Keys 1G, 2G, 3G, (n-1)G, (n-2)G, 2^128 G, low and high s.
  Bytes32 two128{};
  two128[15] = 1;
  for (const auto& [name, d] : std::vector<std::pair<std::string, Bytes32>>{
           {"key 1G", c.Word(1)},
           {"key 2G", c.Word(2)},
           {"key 3G", c.Word(3)},
           {"key (n-1)G", c.Sub(c.Word(0), c.Word(1))},
           {"key (n-2)G", c.Sub(c.Word(0), c.Word(2))},
           {"key 2^128 G", two128}}) {
    EcdsaJob job = signer.Sign(d, signer.Random32());
    out.push_back({name, job, true, Crafted::kAny});
    job.s = NMinus(job.s);
    out.push_back({name + ", s negated", job, true, Crafted::kAny});
    job.digest[31] ^= 1;
    out.push_back({name + ", digest off", job, false, Crafted::kAny});
  }
  // Digests 0, n - 1, n, n + 1, 2^256 - 1 (taken mod n).
  Bytes32 n_plus_1 = kOrder;
  n_plus_1[31] += 1;
  Bytes32 ones;
  ones.fill(0xFF);
  for (const auto& [name, digest] :
       std::vector<std::pair<std::string, Bytes32>>{
           {"digest 0", Bytes32{}},
           {"digest n - 1", c.Sub(c.Word(0), c.Word(1))},
           {"digest n", kOrder},
           {"digest n + 1", n_plus_1},
           {"digest 2^256 - 1", ones}}) {
    EcdsaJob job = signer.Sign(signer.NewSecret(), digest);
    out.push_back({name, job, true, Crafted::kNotFlagged});
    job.r[7] ^= 0x10;
    out.push_back({name + ", r off", job, false, Crafted::kNotFlagged});
  }
  return out;
}

// Each crafted case alone and at every lane of a full batch of valid
// signatures: its verdict is the expected one and libsecp256k1's, and the
// other lanes' stay true.
TEST_F(LanesTest, CraftedCases) {
  Signer signer(5);
  std::vector<EcdsaJob> others;
  for (int i = 0; i < kLanes; ++i) {
    others.push_back(signer.Valid());
  }
  for (const Crafted& c : CraftedCases()) {
    SCOPED_TRACE(c.name);
    EcdsaJob checked;
    ASSERT_TRUE(PrepareJob(c.job.key, Integer(c.job.r), Integer(c.job.s),
                           c.job.digest, checked));
    EXPECT_EQ(VerifyJobWithSecp256k1(c.job), c.want);
    std::array<bool, 1> one{}, one_flag{};
    ASSERT_TRUE(VerifyOnLanes(std::span(&c.job, 1), one, one_flag));
    EXPECT_EQ(one[0], c.want);
    if (c.flag != Crafted::kAny) {
      EXPECT_EQ(one_flag[0], c.flag == Crafted::kFlagged);
    }
    for (int at = 0; at < kLanes; ++at) {
      std::vector<EcdsaJob> jobs = others;
      jobs[at] = c.job;
      std::array<bool, kLanes> verdicts{}, flagged{};
      ASSERT_TRUE(VerifyOnLanes(jobs, verdicts, flagged));
      for (int i = 0; i < kLanes; ++i) {
        EXPECT_EQ(verdicts[i], i == at ? c.want : true) << "lane " << i;
        if (i != at) {
          EXPECT_FALSE(flagged[i]) << "lane " << i;
        }
      }
    }
  }
}

// Wycheproof's P1363 cases with a 64-byte signature, through the lanes in
// batches of eight: PrepareJob refuses r or s outside [1, n - 1] (all
// invalid), and every other verdict is Wycheproof's and libsecp256k1's.
TEST_F(LanesTest, WycheproofVectors) {
  namespace json = boost::json;
  const std::string text =
      test::ReadFile(std::string(ORVANTA_TEST_DATA_DIR) +
                     "/ecdsa_secp256k1_sha256_p1363_test.json");
  boost::system::error_code ec;
  const json::value doc = json::parse(text, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::vector<EcdsaJob> jobs;
  std::vector<bool> want;
  std::vector<int64_t> ids;
  int refused = 0;
  for (const json::value& group : doc.at("testGroups").as_array()) {
    const std::vector<uint8_t> point = test::FromHex(
        group.at("publicKey").at("uncompressed").as_string().c_str());
    ECDSAPublicKey key;
    ASSERT_TRUE(secp256k1_ec_pubkey_parse(Ctx(), &key.point, point.data(),
                                          point.size()));
    for (const json::value& t : group.at("tests").as_array()) {
      const std::vector<uint8_t> sig =
          test::FromHex(t.at("sig").as_string().c_str());
      if (sig.size() != 64) {
        continue;
      }
      const std::vector<uint8_t> msg =
          test::FromHex(t.at("msg").as_string().c_str());
      const bool valid = t.at("result").as_string() == "valid";
      Bytes32 digest;
      ASSERT_TRUE(Sha256(msg, digest));
      SignatureInteger r, s;
      r.size = s.size = 32;
      std::memcpy(r.bytes.data(), sig.data(), 32);
      std::memcpy(s.bytes.data(), sig.data() + 32, 32);
      EcdsaJob job;
      if (!PrepareJob(key, r, s, digest, job)) {
        EXPECT_FALSE(valid) << t.at("tcId").as_int64();
        EXPECT_FALSE(verifyWithSecp256k1(key, r, s, digest));
        ++refused;
        continue;
      }
      jobs.push_back(job);
      want.push_back(valid);
      ids.push_back(t.at("tcId").as_int64());
    }
  }
  ASSERT_GT(jobs.size(), 100u);
  EXPECT_GT(refused, 0);
  for (size_t at = 0; at < jobs.size(); at += kLanes) {
    const size_t n = std::min<size_t>(kLanes, jobs.size() - at);
    std::array<bool, kLanes> verdicts{};
    ASSERT_TRUE(VerifyOnLanes(std::span(jobs).subspan(at, n),
                              std::span(verdicts.data(), n)));
    for (size_t i = 0; i < n; ++i) {
      SCOPED_TRACE("tcId " + std::to_string(ids[at + i]));
      EXPECT_EQ(verdicts[i], want[at + i]);
      EXPECT_EQ(verdicts[i], VerifyJobWithSecp256k1(jobs[at + i]));
    }
  }
}

TEST(PrepareJobTest, RefusesROrSOutsideTheGroupOrder) {
  Signer signer(3);
  const EcdsaJob valid = signer.Valid();
  SignatureInteger zero;
  zero.size = 1;
  SignatureInteger n = Integer(kOrder);
  SignatureInteger long_r;
  long_r.size = 33;
  std::memcpy(long_r.bytes.data() + 1, valid.r.data(), 32);
  SignatureInteger huge;
  huge.size = 33;
  huge.bytes[0] = 1;
  EcdsaJob out;
  const SignatureInteger r = Integer(valid.r);
  const SignatureInteger s = Integer(valid.s);
  EXPECT_FALSE(PrepareJob(valid.key, zero, s, valid.digest, out));
  EXPECT_FALSE(PrepareJob(valid.key, r, zero, valid.digest, out));
  EXPECT_FALSE(PrepareJob(valid.key, n, s, valid.digest, out));
  EXPECT_FALSE(PrepareJob(valid.key, r, n, valid.digest, out));
  EXPECT_FALSE(PrepareJob(valid.key, huge, s, valid.digest, out));
  EXPECT_FALSE(PrepareJob(valid.key, SignatureInteger{}, s, valid.digest, out));
  // A leading zero byte is no part of the value.
  ASSERT_TRUE(PrepareJob(valid.key, long_r, s, valid.digest, out));
  EXPECT_EQ(out.r, valid.r);
  EXPECT_EQ(out.s, valid.s);
  EXPECT_EQ(out.digest, valid.digest);
  EXPECT_TRUE(VerifyJobWithSecp256k1(out));
}

TEST(SelectBatchKernelTest, ScalarWhenForcedOrWithoutIfma) {
  struct Case {
    const char* env;
    bool ifma;
    std::string_view want;
  };
  for (const Case& c :
       {Case{nullptr, true, "avx512ifma"}, Case{"", true, "avx512ifma"},
        Case{"avx512ifma", true, "avx512ifma"}, Case{"scalar", true, "scalar"},
        Case{nullptr, false, "scalar"}, Case{"avx512ifma", false, "scalar"}}) {
    EXPECT_EQ(SelectBatchKernel(c.env, c.ifma), c.want)
        << (c.env ? c.env : "(unset)") << " " << c.ifma;
  }
}

// A job PrepareJob would refuse (s = 0, s = n, r = 0, r = x(R) >= n
// unreduced) among valid ones is refused as libsecp256k1 refuses it, and
// the other lanes are neither changed nor sent to libsecp256k1.
TEST_F(LanesTest, AJobOutsideTheOrderSpoilsNoOther) {
  Signer signer(13);
  const std::vector<Crafted> crafted = CraftedCases();
  ASSERT_EQ(crafted[0].name, "x(R) in (n, p), r = x - n");
  for (int bad = 0; bad < 4; ++bad) {
    SCOPED_TRACE("case " + std::to_string(bad));
    std::vector<EcdsaJob> jobs;
    for (int i = 0; i < kLanes; ++i) {
      jobs.push_back(signer.Valid());
    }
    EcdsaJob& odd = jobs[3];
    if (bad == 0) {
      odd.s.fill(0);
    } else if (bad == 1) {
      odd.s = kOrder;
    } else if (bad == 2) {
      odd.r.fill(0);
    } else {
      // r + n for a valid r = x(R) - n: the x of R itself.
      odd = crafted[0].job;
      int carry = 0;
      for (int i = 31; i >= 0; --i) {
        const int sum = odd.r[i] + kOrder[i] + carry;
        odd.r[i] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
      }
      ASSERT_EQ(carry, 0);
    }
    ASSERT_FALSE(VerifyJobWithSecp256k1(odd));
    std::array<bool, kLanes> verdicts{}, flagged{};
    ASSERT_TRUE(VerifyOnLanes(jobs, verdicts, flagged));
    for (int i = 0; i < kLanes; ++i) {
      EXPECT_EQ(verdicts[i], i != 3) << "lane " << i;
      EXPECT_EQ(flagged[i], i == 3) << "lane " << i;
    }
    VerifyBatch(jobs, verdicts);
    for (int i = 0; i < kLanes; ++i) {
      EXPECT_EQ(verdicts[i], i != 3) << "lane " << i;
    }
  }
}

// VerifyBatch at every count up to three batches and a half, on the path
// this CPU takes and on the scalar path forced, against libsecp256k1.
TEST(VerifyBatchTest, EveryCountOnBothPaths) {
  Signer signer(11);
  std::vector<EcdsaJob> jobs;
  for (int i = 0; i < 28; ++i) {
    jobs.push_back(signer.Next() % 3 == 0 ? signer.Invalid() : signer.Valid());
  }
  std::vector<bool> want;
  for (const EcdsaJob& j : jobs) {
    want.push_back(VerifyJobWithSecp256k1(j));
  }
  const bool ifma =
      HostCpuFeatures().avx512ifma && std::getenv(kBackendEnv) == nullptr;
  for (bool forced : {false, true}) {
    ForceScalarForTesting(forced);
    EXPECT_EQ(BatchKernelName(), !forced && ifma ? "avx512ifma" : "scalar");
    for (size_t count = 0; count <= jobs.size(); ++count) {
      SCOPED_TRACE("count " + std::to_string(count) + " forced " +
                   std::to_string(forced));
      std::unique_ptr<bool[]> verdicts(new bool[count + 1]);
      for (size_t i = 0; i <= count; ++i) {
        verdicts[i] = !want[i % want.size()];
      }
      VerifyBatch(std::span(jobs).first(count),
                  std::span(verdicts.get(), count));
      for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(verdicts[i], want[i]) << i;
      }
      // Nothing past the end is written.
      EXPECT_EQ(verdicts[count], !want[count % want.size()]);
    }
  }
  ForceScalarForTesting(false);
}

}  // namespace
}  // namespace orvanta::signature::ecdsa
