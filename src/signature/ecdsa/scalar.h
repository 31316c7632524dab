#ifndef ORVANTA_SIGNATURE_ECDSA_SCALAR_H_
#define ORVANTA_SIGNATURE_ECDSA_SCALAR_H_

// Integers mod the group order n of secp256k1, for the 8-lane verifier's
// scalar work (u1, u2 and their split). Variable time: they only ever see
// public values.

#include <array>
#include <cstdint>

namespace orvanta::signature::ecdsa {

// Scalar is a 256-bit integer in four 64-bit limbs, least significant
// first; below n unless a function says otherwise.
struct Scalar {
  std::array<uint64_t, 4> v{};

  bool operator==(const Scalar&) const = default;
};

// ScalarFromBytes reads 32 big-endian bytes as they are (possibly >= n).
Scalar ScalarFromBytes(const uint8_t* be);
// ScalarToBytes writes `a` as 32 big-endian bytes.
void ScalarToBytes(const Scalar& a, uint8_t* be);

// ScalarReduce returns a mod n for any 256-bit a (below 2n, so at most one
// subtraction).
Scalar ScalarReduce(const Scalar& a);
bool ScalarIsZero(const Scalar& a);
// ScalarLess compares a and b as integers.
bool ScalarLess(const Scalar& a, const Scalar& b);

Scalar ScalarAdd(const Scalar& a, const Scalar& b);
Scalar ScalarNegate(const Scalar& a);
Scalar ScalarMul(const Scalar& a, const Scalar& b);
// ScalarInverse returns 1 / a mod n for a != 0 (binary extended Euclid);
// 0 for a = 0.
Scalar ScalarInverse(const Scalar& a);

// SignedScalar is a magnitude and a sign: the value -m when negative.
struct SignedScalar {
  Scalar m;
  bool negative = false;
};

// ScalarSigned returns a as the one of a and a - n nearer 0.
SignedScalar ScalarSigned(const Scalar& a);

// kLambda is the cube root of 1 mod n with lambda * (x, y) = (beta x, y)
// on the curve.
inline constexpr Scalar kLambda = {{0xdf02967c1b23bd72, 0x122e22ea20816678,
                                    0xa5261c028812645a, 0x5363ad4cc05c30e0}};

// SplitLambda writes k = k1 + k2 * lambda (mod n) with k1 and k2 short
// (GLV): from the lattice basis (a1, b1), (a2, b2) of the pairs with
// a + b lambda = 0 mod n, c1 and c2 are k b2 / n and -k b1 / n rounded
// (through 2^384-scaled constants), k2 = -c1 b1 - c2 b2 and k1 = k - k2
// lambda. Both magnitudes are below 2^128 for every k below n.
void SplitLambda(const Scalar& k, SignedScalar& k1, SignedScalar& k2);

}  // namespace orvanta::signature::ecdsa

#endif  // ORVANTA_SIGNATURE_ECDSA_SCALAR_H_
