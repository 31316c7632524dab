#ifndef ORVANTA_SIGNATURE_ECDSA_GROUP_AVX512IFMA_H_
#define ORVANTA_SIGNATURE_ECDSA_GROUP_AVX512IFMA_H_

// Points of secp256k1 (y^2 = x^3 + 7) on eight lanes, one point per lane.
// Included only by files built for IFMA.

#include "signature/ecdsa/field_avx512ifma.h"

namespace orvanta::signature::ecdsa::ifma {

// Ge8 is an affine point (x, y), never infinity.
struct Ge8 {
  Fe8 x, y;
};

// Gej8 is a Jacobian point (X, Y, Z) = (X / Z^2, Y / Z^3); Z = 0 is
// infinity, and once a lane's Z is 0 every formula here keeps it 0.
struct Gej8 {
  Fe8 x, y, z;
};

inline Gej8 FromAffine(const Ge8& a) { return Gej8{a.x, a.y, FeOne()}; }

inline Gej8 Blend(__mmask8 m, const Gej8& a, const Gej8& b) {
  return Gej8{Blend(m, a.x, b.x), Blend(m, a.y, b.y), Blend(m, a.z, b.z)};
}

// Double returns 2a (2M + 5S, a = 0 doubling of 2009, Lange).
// Exceptional cases: a = infinity gives Z = 0 (infinity, right); Y = 0 would
// need a point of order 2, which a group of prime order has not.
inline Gej8 Double(const Gej8& a) {
  const Fe8 xx = Sqr(a.x);
  const Fe8 yy = Sqr(a.y);
  const Fe8 yyyy = Sqr(yy);
  // d = 4 X Y^2 as 2 ((X + Y^2)^2 - X^2 - Y^4).
  const Fe8 d = MulSmall<2>(Sub(Sub(Sqr(Add(a.x, yy)), xx), yyyy));
  const Fe8 e = MulSmall<3>(xx);
  const Fe8 x3 = Sub(Sqr(e), MulSmall<2>(d));
  const Fe8 y3 = Sub(Mul(e, Sub(d, x3)), MulSmall<8>(yyyy));
  const Fe8 z3 = MulSmall<2>(Mul(a.y, a.z));
  return Gej8{x3, y3, z3};
}

// AddAffine returns a + b (8M + 3S). Exceptional cases, each giving Z = 0:
// a = b (H = 0 and R = 0: a doubling, which this formula does not do),
// a = -b (H = 0, R != 0: the sum is infinity) and a = infinity (Z1 = 0: the
// sum is b, not what the formula gives). Z = 0 is thus a flag, not a result.
inline Gej8 AddAffine(const Gej8& a, const Ge8& b) {
  const Fe8 z1z1 = Sqr(a.z);
  const Fe8 u2 = Mul(b.x, z1z1);
  const Fe8 s2 = Mul(b.y, Mul(a.z, z1z1));
  const Fe8 h = Sub(u2, a.x);
  const Fe8 r = Sub(s2, a.y);
  const Fe8 hh = Sqr(h);
  const Fe8 hhh = Mul(h, hh);
  const Fe8 v = Mul(a.x, hh);
  const Fe8 x3 = Sub(Sub(Sqr(r), hhh), MulSmall<2>(v));
  const Fe8 y3 = Sub(Mul(r, Sub(v, x3)), Mul(a.y, hhh));
  const Fe8 z3 = Mul(a.z, h);
  return Gej8{x3, y3, z3};
}

}  // namespace orvanta::signature::ecdsa::ifma

#endif  // ORVANTA_SIGNATURE_ECDSA_GROUP_AVX512IFMA_H_
