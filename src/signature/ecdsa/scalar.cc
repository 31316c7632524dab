#include "signature/ecdsa/scalar.h"

namespace orvanta::signature::ecdsa {

namespace {

using u128 = unsigned __int128;

constexpr Scalar kOrder = {{0xbfd25e8cd0364141, 0xbaaedce6af48a03b,
                            0xfffffffffffffffe, 0xffffffffffffffff}};
// 2^256 - n.
constexpr uint64_t kOrderComplement[3] = {0x402da1732fc9bebf,
                                          0x4551231950b75fc4, 1};
// (n - 1) / 2: above it a value is nearer n than 0.
constexpr Scalar kHalfOrder = {{0xdfe92f46681b20a0, 0x5d576e7357a4501d,
                                0xffffffffffffffff, 0x7fffffffffffffff}};
// The split's constants: g1 = round(2^384 b2 / n), g2 = round(2^384 (-b1)
// / n), -b1 and b2 = a1.
constexpr Scalar kG1 = {{0xe893209a45dbb031, 0x3daa8a1471e8ca7f,
                         0xe86c90e49284eb15, 0x3086d221a7d46bcd}};
constexpr Scalar kG2 = {{0x1571b4ae8ac47f71, 0x221208ac9df506c6,
                         0x6f547fa90abfe4c4, 0xe4437ed6010e8828}};
constexpr Scalar kMinusB1 = {{0x6f547fa90abfe4c3, 0xe4437ed6010e8828, 0, 0}};
constexpr Scalar kB2 = {{0xe86c90e49284eb15, 0x3086d221a7d46bcd, 0, 0}};

// MulAdd adds a * b into r (rn limbs, wide enough for the sum).
void MulAdd(uint64_t* r, int rn, const uint64_t* a, int an, const uint64_t* b,
            int bn) {
  for (int i = 0; i < an; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < bn; ++j) {
      const u128 t = static_cast<u128>(a[i]) * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    for (int k = i + bn; carry != 0 && k < rn; ++k) {
      const u128 t = static_cast<u128>(r[k]) + carry;
      r[k] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
  }
}

// Sub4 sets a -= b and returns the borrow.
uint64_t Sub4(Scalar& a, const Scalar& b) {
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 t = static_cast<u128>(a.v[i]) - b.v[i] - borrow;
    a.v[i] = static_cast<uint64_t>(t);
    borrow = static_cast<uint64_t>(t >> 64) & 1;
  }
  return borrow;
}

// Add4 sets a += b and returns the carry.
uint64_t Add4(Scalar& a, const Scalar& b) {
  uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 t = static_cast<u128>(a.v[i]) + b.v[i] + carry;
    a.v[i] = static_cast<uint64_t>(t);
    carry = static_cast<uint64_t>(t >> 64);
  }
  return carry;
}

// Reduce512 returns t mod n: t = lo + hi 2^256 = lo + hi (2^256 - n), folded
// until the high half is 0 (at most four times), then below 2^256 < 2n.
Scalar Reduce512(uint64_t t[8]) {
  while ((t[4] | t[5] | t[6] | t[7]) != 0) {
    uint64_t r[8] = {t[0], t[1], t[2], t[3], 0, 0, 0, 0};
    MulAdd(r, 8, t + 4, 4, kOrderComplement, 3);
    for (int i = 0; i < 8; ++i) {
      t[i] = r[i];
    }
  }
  return ScalarReduce(Scalar{{t[0], t[1], t[2], t[3]}});
}

bool IsEven(const Scalar& a) { return (a.v[0] & 1) == 0; }

void Shr1(Scalar& a) {
  for (int i = 0; i < 3; ++i) {
    a.v[i] = a.v[i] >> 1 | a.v[i + 1] << 63;
  }
  a.v[3] >>= 1;
}

// Half returns a / 2 mod n: a or a + n (then even, 257 bits) shifted.
Scalar Half(Scalar a) {
  uint64_t top = 0;
  if (!IsEven(a)) {
    top = Add4(a, kOrder);
  }
  Shr1(a);
  a.v[3] |= top << 63;
  return a;
}

Scalar SubMod(Scalar a, const Scalar& b) {
  if (Sub4(a, b) != 0) {
    Add4(a, kOrder);
  }
  return a;
}

bool IsOne(const Scalar& a) {
  return a.v[0] == 1 && (a.v[1] | a.v[2] | a.v[3]) == 0;
}

// MulShift384 returns a * b / 2^384 rounded to nearest.
Scalar MulShift384(const Scalar& a, const Scalar& b) {
  uint64_t t[8] = {};
  MulAdd(t, 8, a.v.data(), 4, b.v.data(), 4);
  Scalar r{{t[6], t[7], 0, 0}};
  Add4(r, Scalar{{t[5] >> 63, 0, 0, 0}});
  return r;
}

}  // namespace

Scalar ScalarFromBytes(const uint8_t* be) {
  Scalar a;
  for (int i = 0; i < 4; ++i) {
    uint64_t v = 0;
    for (int j = 0; j < 8; ++j) {
      v = v << 8 | be[8 * (3 - i) + j];
    }
    a.v[i] = v;
  }
  return a;
}

void ScalarToBytes(const Scalar& a, uint8_t* be) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) {
      be[8 * (3 - i) + j] = static_cast<uint8_t>(a.v[i] >> (56 - 8 * j));
    }
  }
}

Scalar ScalarReduce(const Scalar& a) {
  Scalar r = a;
  if (!ScalarLess(a, kOrder)) {
    Sub4(r, kOrder);
  }
  return r;
}

bool ScalarIsZero(const Scalar& a) {
  return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0;
}

bool ScalarLess(const Scalar& a, const Scalar& b) {
  for (int i = 3; i >= 0; --i) {
    if (a.v[i] != b.v[i]) {
      return a.v[i] < b.v[i];
    }
  }
  return false;
}

Scalar ScalarAdd(const Scalar& a, const Scalar& b) {
  Scalar r = a;
  if (Add4(r, b) != 0 || !ScalarLess(r, kOrder)) {
    Sub4(r, kOrder);
  }
  return r;
}

Scalar ScalarNegate(const Scalar& a) {
  if (ScalarIsZero(a)) {
    return a;
  }
  Scalar r = kOrder;
  Sub4(r, a);
  return r;
}

Scalar ScalarMul(const Scalar& a, const Scalar& b) {
  uint64_t t[8] = {};
  MulAdd(t, 8, a.v.data(), 4, b.v.data(), 4);
  return Reduce512(t);
}

Scalar ScalarInverse(const Scalar& a) {
  if (ScalarIsZero(a)) {
    return a;
  }
  // Invariants: x1 a = u and x2 a = v (mod n); gcd(u, v) = gcd(a, n) = 1.
  Scalar u = a;
  Scalar v = kOrder;
  Scalar x1{{1, 0, 0, 0}};
  Scalar x2{};
  while (!IsOne(u) && !IsOne(v)) {
    while (IsEven(u)) {
      Shr1(u);
      x1 = Half(x1);
    }
    while (IsEven(v)) {
      Shr1(v);
      x2 = Half(x2);
    }
    if (!ScalarLess(u, v)) {
      Sub4(u, v);
      x1 = SubMod(x1, x2);
    } else {
      Sub4(v, u);
      x2 = SubMod(x2, x1);
    }
  }
  return IsOne(u) ? x1 : x2;
}

SignedScalar ScalarSigned(const Scalar& a) {
  if (ScalarLess(kHalfOrder, a)) {
    return SignedScalar{ScalarNegate(a), true};
  }
  return SignedScalar{a, false};
}

void SplitLambda(const Scalar& k, SignedScalar& k1, SignedScalar& k2) {
  const Scalar c1 = MulShift384(k, kG1);
  const Scalar c2 = MulShift384(k, kG2);
  const Scalar s2 =
      ScalarAdd(ScalarMul(c1, kMinusB1), ScalarNegate(ScalarMul(c2, kB2)));
  const Scalar s1 = ScalarAdd(k, ScalarNegate(ScalarMul(s2, kLambda)));
  k1 = ScalarSigned(s1);
  k2 = ScalarSigned(s2);
}

}  // namespace orvanta::signature::ecdsa
