// Arithmetic mod n against OpenSSL's BIGNUM, and the GLV split's promise.

#include "signature/ecdsa/scalar.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace orvanta::signature::ecdsa {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// BN_hex2bn allocates a new BIGNUM when the pointer it is given is null, and the returned Bn takes
// ownership of that allocation.
Bn FromHex(const char* hex) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex);
  return Bn(b);
}

// The static Bn parses n on the first call and keeps owning it, so callers borrow the pointer and
// must not free it.
const BIGNUM* Order() {
  static const Bn n = FromHex(
      "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
  return n.get();
}

// Going through the 32 big-endian bytes makes the comparisons below cover ScalarToBytes as well.
Bn ToBn(const Scalar& a) {
  std::array<uint8_t, 32> be;
  ScalarToBytes(a, be.data());
  return Bn(BN_bin2bn(be.data(), 32, nullptr));
}

// BN_bn2binpad pads with leading zeros to 32 bytes and returns -1 if v needs more, so v must be
// below 2^256.
Scalar FromBn(const BIGNUM* v) {
  std::array<uint8_t, 32> be;
  EXPECT_EQ(BN_bn2binpad(v, be.data(), 32), 32);
  return ScalarFromBytes(be.data());
}

std::string Hex(const BIGNUM* v) {
  char* s = BN_bn2hex(v);
  // The string belongs to OpenSSL's allocator, so it is copied before OPENSSL_free releases it.
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

class ScalarTest : public ::testing::Test {
 protected:
  // Values: 0, 1, 2, n - 1, n - 2, (n - 1) / 2 and its neighbours, 2^128,
  // 2^255, then random below n.
  std::vector<Bn> Values() {
    std::vector<Bn> out;
    for (const char* h : {"0", "1", "2", "100000000000000000000000000000000",
                          "8000000000000000000000000000000000000000000000000"
                          "000000000000000"}) {
      out.push_back(FromHex(h));
    }
    for (int d : {1, 2}) {
      Bn v(BN_dup(Order()));
      BN_sub_word(v.get(), d);
      out.push_back(std::move(v));
    }
    for (int d : {-1, 0, 1}) {
      Bn v(BN_dup(Order()));
      // n is odd, so the shift drops a one bit and gives (n - 1) / 2; with n = 7 the three values
      // would be 2, 3 and 4. The word functions take unsigned amounts, which is why -1 goes
      // through a subtraction.
      BN_rshift1(v.get(), v.get());
      if (d < 0) {
        BN_sub_word(v.get(), 1);
      } else {
        BN_add_word(v.get(), d);
      }
      out.push_back(std::move(v));
    }
    for (int i = 0; i < 3000; ++i) {
      Bn v(BN_new());
      // These draws have no fixed seed and differ between runs, so the traces in the tests are
      // what identifies a failing value.
      BN_rand_range(v.get(), Order());
      out.push_back(std::move(v));
    }
    return out;
  }

  std::unique_ptr<BN_CTX, CtxFree> ctx_{BN_CTX_new()};
};

TEST_F(ScalarTest, ArithmeticMatchesBignum) {
  const std::vector<Bn> values = Values();
  std::mt19937 rng(7);
  for (size_t i = 0; i < values.size(); ++i) {
    const BIGNUM* a = values[i].get();
    const BIGNUM* b = values[rng() % values.size()].get();
    SCOPED_TRACE(Hex(a) + " " + Hex(b));
    const Scalar sa = FromBn(a);
    const Scalar sb = FromBn(b);
    Bn want(BN_new());
    BN_mod_mul(want.get(), a, b, Order(), ctx_.get());
    EXPECT_EQ(Hex(ToBn(ScalarMul(sa, sb)).get()), Hex(want.get()));
    BN_mod_add(want.get(), a, b, Order(), ctx_.get());
    EXPECT_EQ(Hex(ToBn(ScalarAdd(sa, sb)).get()), Hex(want.get()));
    Bn zero(BN_new());
    BN_zero(zero.get());
    // BN_mod_sub returns a value from 0 to n - 1, so the expected negation of 0 is 0 and that of 1
    // is n - 1.
    BN_mod_sub(want.get(), zero.get(), a, Order(), ctx_.get());
    EXPECT_EQ(Hex(ToBn(ScalarNegate(sa)).get()), Hex(want.get()));
    // Zero has no inverse mod n, so BN_mod_inverse would give nothing to compare with. The check
    // after the loop pins ScalarInverse of zero to zero instead.
    if (!BN_is_zero(a)) {
      BN_mod_inverse(want.get(), a, Order(), ctx_.get());
      EXPECT_EQ(Hex(ToBn(ScalarInverse(sa)).get()), Hex(want.get()));
    }
  }
  EXPECT_TRUE(ScalarIsZero(ScalarInverse(Scalar{})));
}

// Any 256-bit value reduces below n: digests of 2^256 - 1, n, n + 1.
TEST_F(ScalarTest, ReduceTakesAny256BitValue) {
  for (const char* h :
       {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141",
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364142",
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364140",
        "0"}) {
    const Bn v = FromHex(h);
    std::array<uint8_t, 32> be;
    ASSERT_EQ(BN_bn2binpad(v.get(), be.data(), 32), 32);
    Bn want(BN_new());
    // For n + 1 this gives 1, for n it gives 0, and n - 1 stays as it is, which covers both sides
    // of the reduction boundary.
    BN_nnmod(want.get(), v.get(), Order(), ctx_.get());
    EXPECT_EQ(Hex(ToBn(ScalarReduce(ScalarFromBytes(be.data()))).get()),
              Hex(want.get()))
        << h;
  }
}

// k1 + k2 lambda = k (mod n), both halves below 2^128 and each signed the
// way its sign says.
TEST_F(ScalarTest, SplitLambdaIsShortAndExact) {
  const Bn lambda = ToBn(kLambda);
  Bn cube(BN_new());
  // A cube root of one is what the split needs lambda to be, so the constant is checked before any
  // sum is built on it.
  BN_mod_exp(cube.get(), lambda.get(), FromHex("3").get(), Order(), ctx_.get());
  ASSERT_TRUE(BN_is_one(cube.get()));
  for (const Bn& k : Values()) {
    SCOPED_TRACE(Hex(k.get()));
    SignedScalar k1, k2;
    SplitLambda(FromBn(k.get()), k1, k2);
    for (const SignedScalar* h : {&k1, &k2}) {
      // The two upper limbs are ORed so that one comparison with zero covers every bit from 2^128
      // up.
      EXPECT_EQ(h->m.v[2] | h->m.v[3], 0u) << "half not below 2^128";
    }
    const auto value = [&](const SignedScalar& h) {
      Bn v = ToBn(h.m);
      if (h.negative) {
        BN_set_negative(v.get(), 1);
      }
      return v;
    };
    Bn sum(BN_new());
    BN_mul(sum.get(), value(k2).get(), lambda.get(), ctx_.get());
    BN_add(sum.get(), sum.get(), value(k1).get());
    // The sum is negative when the signed halves make it so, and BN_nnmod still returns 0 to n -
    // 1; a sum of -3 would become n - 3.
    BN_nnmod(sum.get(), sum.get(), Order(), ctx_.get());
    EXPECT_EQ(Hex(sum.get()), Hex(k.get()));
  }
}

TEST_F(ScalarTest, SignedTakesTheNearerOfAAndAMinusN) {
  for (const Bn& k : Values()) {
    const SignedScalar s = ScalarSigned(FromBn(k.get()));
    Bn half(BN_dup(Order()));
    BN_rshift1(half.get(), half.get());
    // The bound is (n - 1) / 2 inclusive. For k = (n + 1) / 2 the magnitude is therefore (n - 1) /
    // 2 with the negative flag set.
    EXPECT_LE(BN_cmp(ToBn(s.m).get(), half.get()), 0) << Hex(k.get());
    Bn v = ToBn(s.m);
    if (s.negative) {
      // A negative result stands for n - m, so k = n - 1 comes back as m = 1 and is rebuilt here
      // as n - 1.
      BN_sub(v.get(), Order(), v.get());
    }
    EXPECT_EQ(Hex(v.get()), Hex(k.get()));
  }
}

}  // namespace
}  // namespace orvanta::signature::ecdsa
