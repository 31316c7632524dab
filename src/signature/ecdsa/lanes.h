#ifndef ORVANTA_SIGNATURE_ECDSA_LANES_H_
#define ORVANTA_SIGNATURE_ECDSA_LANES_H_

// The 8-lane verifier's inputs and outputs in plain integers, so that code
// built for any x86-64 can fill and read them; the kernel itself is in
// lanes_avx512ifma.cc and runs only where HostCpuFeatures().avx512ifma.

#include <cstdint>

namespace orvanta::signature::ecdsa {

inline constexpr int kLanes = 8;
// u2 = k1 + k2 * lambda (mod n), |k1|, |k2| < 2^128, each in signed 5-bit
// windows (digits -15..16), 26 of them covering 130 bits.
inline constexpr int kQWindowBits = 5;
inline constexpr int kQWindows = 26;
// |u1| = a + b * 2^128, a and b in signed 8-bit windows (digits -127..128),
// 16 each.
inline constexpr int kGWindowBits = 8;
inline constexpr int kGWindows = 16;

// LaneBatch is one batch in the kernel's terms. Field elements are five
// 52-bit limbs below p, limb-major ([limb][lane]); digits are
// [window][lane], window i weighing 2^(bits * i). Every lane is filled: a
// batch of fewer jobs repeats one of them.
struct LaneBatch {
  // Each lane's key Q, affine.
  uint64_t qx[5][kLanes];
  uint64_t qy[5][kLanes];
  // r, and r + n where r + n < p (lanes of rn_ok; elsewhere r again).
  uint64_t r[5][kLanes];
  uint64_t rn[5][kLanes];
  uint8_t rn_ok;
  // Digits of k1 (base Q), k2 (base lambda Q), a (base G), b (base
  // 2^128 G), signs included (16 bits: 128 is a digit).
  int16_t k1[kQWindows][kLanes];
  int16_t k2[kQWindows][kLanes];
  int16_t a[kGWindows][kLanes];
  int16_t b[kGWindows][kLanes];
};

// LaneOutcome holds one bit per lane. valid: x(R) = r mod n, R =
// u1 * G + u2 * Q. flagged: the lane met an exceptional case of the
// addition (a doubling or an infinity) or ended at infinity, so its valid
// bit means nothing and the lane must be verified another way.
struct LaneOutcome {
  uint8_t valid;
  uint8_t flagged;
};

// FieldLimbs writes the 32-byte big-endian `be` as five 52-bit limbs.
inline void FieldLimbs(const uint8_t* be, uint64_t out[5]) {
  uint64_t w[4];
  for (int i = 0; i < 4; ++i) {
    uint64_t v = 0;
    for (int j = 0; j < 8; ++j) {
      v = v << 8 | be[8 * (3 - i) + j];
    }
    w[i] = v;
  }
  constexpr uint64_t kMask52 = (uint64_t{1} << 52) - 1;
  out[0] = w[0] & kMask52;
  out[1] = (w[0] >> 52 | w[1] << 12) & kMask52;
  out[2] = (w[1] >> 40 | w[2] << 24) & kMask52;
  out[3] = (w[2] >> 28 | w[3] << 36) & kMask52;
  out[4] = w[3] >> 16;
}

namespace ifma {

// VerifyLanes runs the fixed schedule on all eight lanes of `in`. Needs
// AVX-512 IFMA.
void VerifyLanes(const LaneBatch& in, LaneOutcome& out);

// BuildTables makes the tables of G that VerifyLanes reads, once per
// process (thread-safe; later calls return at once). Needs AVX-512 IFMA.
void BuildTables();

// Fe8Limbs is an Fe8 in memory, [limb][lane], for the field tests.
struct Fe8Limbs {
  uint64_t n[5][kLanes];
};

// FieldOp names one field function for FieldOpForTesting.
enum class FieldOp { kMul, kSqr, kAdd, kSub, kNeg, kNormalize, kInv };

// FieldOpForTesting sets out = op(a, b) through the kernel's own field
// functions (b unused by the one-operand ones). Needs AVX-512 IFMA.
void FieldOpForTesting(FieldOp op, const Fe8Limbs& a, const Fe8Limbs& b,
                       Fe8Limbs& out);

}  // namespace ifma

}  // namespace orvanta::signature::ecdsa

#endif  // ORVANTA_SIGNATURE_ECDSA_LANES_H_
