// The 8-lane verifier's field functions, reached from code built for any
// x86-64.

// GCC 12 takes the self-initialised _mm512_undefined_epi32() inside the
// unmasked AVX-512 intrinsics for an uninitialised read wherever they are
// inlined (fixed in GCC 13), and a push/pop around them does not reach the
// inlined copies; so this file, all intrinsics, goes without the warning.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <array>
#include <cstddef>

#include "signature/ecdsa/field_avx512ifma.h"
#include "signature/ecdsa/lanes.h"

namespace orvanta::signature::ecdsa::ifma {

namespace {

Fe8 Load(const uint64_t limbs[5][kLanes]) {
  Fe8 a;
  for (int l = 0; l < 5; ++l) {
    a.n[l] = _mm512_loadu_si512(limbs[l]);
  }
  return a;
}

void Store(const Fe8& a, uint64_t limbs[5][kLanes]) {
  for (int l = 0; l < 5; ++l) {
    _mm512_storeu_si512(limbs[l], a.n[l]);
  }
}

}  // namespace

void FieldOpForTesting(FieldOp op, const Fe8Limbs& a, const Fe8Limbs& b,
                       Fe8Limbs& out) {
  const Fe8 x = Load(a.n);
  const Fe8 y = Load(b.n);
  Fe8 r = x;
  switch (op) {
    case FieldOp::kMul:
      r = Mul(x, y);
      break;
    case FieldOp::kSqr:
      r = Sqr(x);
      break;
    case FieldOp::kAdd:
      r = Add(x, y);
      break;
    case FieldOp::kSub:
      r = Sub(x, y);
      break;
    case FieldOp::kNeg:
      r = Neg(x);
      break;
    case FieldOp::kNormalize:
      r = Normalize(x);
      break;
    case FieldOp::kInv:
      r = Inv(x);
      break;
  }
  Store(r, out.n);
}

}  // namespace orvanta::signature::ecdsa::ifma
