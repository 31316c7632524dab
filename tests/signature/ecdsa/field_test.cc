// The 8-lane field arithmetic against OpenSSL's BIGNUM, on the values where
// limbs and carries are at their edges and on random ones.

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "signature/ecdsa/lanes.h"
#include "util/cpu.h"

namespace orvanta::signature::ecdsa {
namespace {

using ifma::Fe8Limbs;
using ifma::FieldOp;

constexpr uint64_t kMask52 = (uint64_t{1} << 52) - 1;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

Bn FromHex(const char* hex) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex);
  return Bn(b);
}

const BIGNUM* Prime() {
  static const Bn p = FromHex(
      "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F");
  return p.get();
}

// Value returns lane `lane` of `a` as an integer (limbs as they are).
Bn Value(const Fe8Limbs& a, int lane) {
  Bn v(BN_new());
  BN_zero(v.get());
  for (int l = 4; l >= 0; --l) {
    BN_lshift(v.get(), v.get(), 52);
    BN_add_word(v.get(), a.n[l][lane]);
  }
  return v;
}

// SetLane writes `v` (below 2^260) into lane `lane` as 52-bit limbs.
void SetLane(Fe8Limbs& a, int lane, const BIGNUM* v) {
  Bn t(BN_dup(v));
  for (int l = 0; l < 5; ++l) {
    Bn low(BN_dup(t.get()));
    BN_mask_bits(low.get(), 52);
    a.n[l][lane] = BN_get_word(low.get());
    BN_rshift(t.get(), t.get(), 52);
  }
  ASSERT_TRUE(BN_is_zero(t.get()));
}

std::string Hex(const BIGNUM* v) {
  char* s = BN_bn2hex(v);
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

// Edges returns the values the limbs and carries have edges at: 0, 1,
// p - 1, p, p + 1, 2^256 - 1, 2^256, 2p, 2^260 - 1 (every limb 2^52 - 1),
// single limbs at 2^52 - 1, and values just below 2^52k.
std::vector<Bn> Edges() {
  std::vector<Bn> out;
  const auto add = [&](Bn v) { out.push_back(std::move(v)); };
  add(FromHex("0"));
  add(FromHex("1"));
  add(FromHex("2"));
  for (int d : {-1, 0, 1}) {
    Bn v(BN_dup(Prime()));
    if (d < 0) {
      BN_sub_word(v.get(), 1);
    } else {
      BN_add_word(v.get(), d);
    }
    add(std::move(v));
  }
  Bn two_p(BN_new());
  BN_lshift1(two_p.get(), Prime());
  add(std::move(two_p));
  for (int bits : {52, 104, 156, 208, 256, 257, 259, 260}) {
    Bn v(BN_new());
    BN_set_bit(v.get(), bits);
    BN_sub_word(v.get(), 1);
    add(std::move(v));
  }
  Bn v256(BN_new());
  BN_set_bit(v256.get(), 256);
  add(std::move(v256));
  for (int l = 0; l < 5; ++l) {
    Bn v(BN_new());
    BN_set_word(v.get(), kMask52);
    BN_lshift(v.get(), v.get(), 52 * l);
    add(std::move(v));
  }
  // 2^260 - 1 minus each single limb: all limbs at 2^52 - 1 but one zero.
  for (int l = 0; l < 5; ++l) {
    Bn v(BN_new());
    BN_set_bit(v.get(), 260);
    BN_sub_word(v.get(), 1);
    Bn limb(BN_new());
    BN_set_word(limb.get(), kMask52);
    BN_lshift(limb.get(), limb.get(), 52 * l);
    BN_sub(v.get(), v.get(), limb.get());
    add(std::move(v));
  }
  return out;
}

class FieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HostCpuFeatures().avx512ifma) {
      GTEST_SKIP() << "this CPU lacks AVX-512 IFMA: the 8-lane field not "
                      "tested";
    }
  }

  // Random returns a value below 2^260: limbs random below 2^52, or a
  // value below p, or in [p, 2^260), or limbs each 0 or 2^52 - 1.
  Bn Random() {
    Bn v(BN_new());
    switch (rng_() % 4) {
      case 0:
        BN_rand_range(v.get(), Prime());
        break;
      case 1: {
        Bn top(BN_new());
        BN_set_bit(top.get(), 260);
        BN_sub(top.get(), top.get(), Prime());
        BN_rand_range(v.get(), top.get());
        BN_add(v.get(), v.get(), Prime());
        break;
      }
      case 2:
        BN_zero(v.get());
        for (int l = 4; l >= 0; --l) {
          BN_lshift(v.get(), v.get(), 52);
          BN_add_word(v.get(), rng_() & kMask52);
        }
        break;
      default:
        BN_zero(v.get());
        for (int l = 4; l >= 0; --l) {
          BN_lshift(v.get(), v.get(), 52);
          BN_add_word(v.get(), (rng_() & 1) ? kMask52 : 0);
        }
        break;
    }
    return v;
  }

  // Check runs `op` on eight lanes of (a, b) and compares each lane with
  // `want` (a, b -> a op b mod p): the value mod p, the weak-form limb
  // bounds, and for Normalize the exact limbs below p.
  template <class Want>
  void Check(FieldOp op, const std::vector<Bn>& as, const std::vector<Bn>& bs,
             Want want) {
    Fe8Limbs a{}, b{}, out{};
    for (int lane = 0; lane < kLanes; ++lane) {
      SetLane(a, lane, as[lane].get());
      SetLane(b, lane, bs[lane].get());
    }
    ifma::FieldOpForTesting(op, a, b, out);
    for (int lane = 0; lane < kLanes; ++lane) {
      Bn expect(BN_new());
      want(expect.get(), as[lane].get(), bs[lane].get());
      const Bn got = Value(out, lane);
      Bn got_mod(BN_new());
      BN_nnmod(got_mod.get(), got.get(), Prime(), ctx_.get());
      SCOPED_TRACE("a " + Hex(as[lane].get()) + " b " + Hex(bs[lane].get()));
      EXPECT_EQ(Hex(got_mod.get()), Hex(expect.get()));
      for (int l = 0; l < 4; ++l) {
        EXPECT_LT(out.n[l][lane], uint64_t{1} << 52) << "limb " << l;
      }
      EXPECT_LT(out.n[4][lane], uint64_t{1} << 49);
      if (op == FieldOp::kNormalize) {
        EXPECT_EQ(Hex(got.get()), Hex(expect.get()));
      }
    }
  }

  // Each op over every pair of edges (eight pairs a call) and random pairs.
  template <class Want>
  void CheckAll(FieldOp op, Want want) {
    const std::vector<Bn> edges = Edges();
    std::vector<Bn> as, bs;
    const auto flush = [&] {
      while (!as.empty() && as.size() < kLanes) {
        as.push_back(Bn(BN_dup(as[0].get())));
        bs.push_back(Bn(BN_dup(bs[0].get())));
      }
      if (!as.empty()) {
        Check(op, as, bs, want);
      }
      as.clear();
      bs.clear();
    };
    for (const Bn& x : edges) {
      for (const Bn& y : edges) {
        as.push_back(Bn(BN_dup(x.get())));
        bs.push_back(Bn(BN_dup(y.get())));
        if (as.size() == kLanes) {
          flush();
        }
      }
    }
    flush();
    for (int i = 0; i < 4000; ++i) {
      as.push_back(Random());
      bs.push_back(Random());
      if (as.size() == kLanes) {
        flush();
      }
    }
  }

  std::mt19937_64 rng_{0x5eed};
  std::unique_ptr<BN_CTX, CtxFree> ctx_{BN_CTX_new()};
};

TEST_F(FieldTest, Mul) {
  CheckAll(FieldOp::kMul, [&](BIGNUM* r, const BIGNUM* a, const BIGNUM* b) {
    BN_mod_mul(r, a, b, Prime(), ctx_.get());
  });
}

TEST_F(FieldTest, Sqr) {
  CheckAll(FieldOp::kSqr, [&](BIGNUM* r, const BIGNUM* a, const BIGNUM*) {
    BN_mod_sqr(r, a, Prime(), ctx_.get());
  });
}

TEST_F(FieldTest, Add) {
  CheckAll(FieldOp::kAdd, [&](BIGNUM* r, const BIGNUM* a, const BIGNUM* b) {
    BN_mod_add(r, a, b, Prime(), ctx_.get());
  });
}

TEST_F(FieldTest, Sub) {
  CheckAll(FieldOp::kSub, [&](BIGNUM* r, const BIGNUM* a, const BIGNUM* b) {
    BN_mod_sub(r, a, b, Prime(), ctx_.get());
  });
}

TEST_F(FieldTest, Neg) {
  CheckAll(FieldOp::kNeg, [&](BIGNUM* r, const BIGNUM* a, const BIGNUM*) {
    Bn zero(BN_new());
    BN_zero(zero.get());
    BN_mod_sub(r, zero.get(), a, Prime(), ctx_.get());
  });
}

TEST_F(FieldTest, Normalize) {
  CheckAll(FieldOp::kNormalize, [&](BIGNUM* r, const BIGNUM* a, const BIGNUM*) {
    BN_nnmod(r, a, Prime(), ctx_.get());
  });
}

TEST_F(FieldTest, Inv) {
  CheckAll(FieldOp::kInv, [&](BIGNUM* r, const BIGNUM* a, const BIGNUM*) {
    Bn m(BN_new());
    BN_nnmod(m.get(), a, Prime(), ctx_.get());
    if (BN_is_zero(m.get())) {
      BN_zero(r);
    } else {
      BN_mod_inverse(r, m.get(), Prime(), ctx_.get());
    }
  });
}

// A long chain of operations, each result the next input as the kernel uses
// them, against the same chain on BIGNUM: what a limb left one bit too wide
// would break only after a few steps.
TEST_F(FieldTest, ChainsOfResults) {
  Fe8Limbs x{}, y{};
  std::vector<Bn> rx, ry;
  for (int lane = 0; lane < kLanes; ++lane) {
    rx.push_back(Random());
    ry.push_back(Random());
    SetLane(x, lane, rx[lane].get());
    SetLane(y, lane, ry[lane].get());
  }
  for (auto& v : rx) {
    BN_nnmod(v.get(), v.get(), Prime(), ctx_.get());
  }
  for (auto& v : ry) {
    BN_nnmod(v.get(), v.get(), Prime(), ctx_.get());
  }
  const FieldOp ops[] = {FieldOp::kMul, FieldOp::kSqr, FieldOp::kAdd,
                         FieldOp::kSub, FieldOp::kNeg};
  for (int step = 0; step < 20000; ++step) {
    const FieldOp op = ops[rng_() % 5];
    Fe8Limbs out{};
    ifma::FieldOpForTesting(op, x, y, out);
    for (int lane = 0; lane < kLanes; ++lane) {
      BIGNUM* a = rx[lane].get();
      const BIGNUM* b = ry[lane].get();
      switch (op) {
        case FieldOp::kMul:
          BN_mod_mul(a, a, b, Prime(), ctx_.get());
          break;
        case FieldOp::kSqr:
          BN_mod_sqr(a, a, Prime(), ctx_.get());
          break;
        case FieldOp::kAdd:
          BN_mod_add(a, a, b, Prime(), ctx_.get());
          break;
        case FieldOp::kSub:
          BN_mod_sub(a, a, b, Prime(), ctx_.get());
          break;
        default: {
          Bn zero(BN_new());
          BN_zero(zero.get());
          BN_mod_sub(a, zero.get(), a, Prime(), ctx_.get());
          break;
        }
      }
    }
    // The result becomes x, and every few steps y too.
    x = out;
    if (step % 3 == 0) {
      std::swap(x, y);
      std::swap(rx, ry);
    }
  }
  Fe8Limbs nx{};
  ifma::FieldOpForTesting(FieldOp::kNormalize, x, y, nx);
  for (int lane = 0; lane < kLanes; ++lane) {
    EXPECT_EQ(Hex(Value(nx, lane).get()), Hex(rx[lane].get())) << lane;
  }
}

}  // namespace
}  // namespace orvanta::signature::ecdsa
