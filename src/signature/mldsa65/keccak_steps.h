#ifndef ORVANTA_SIGNATURE_MLDSA65_KECCAK_STEPS_H_
#define ORVANTA_SIGNATURE_MLDSA65_KECCAK_STEPS_H_

// The constants of the step mappings of Keccak-p[1600, 24] @[FIPS202,
// Section 3.2], derived from their definitions at compile time, for every
// backend's permutation. Plain arrays and consteval builders only, so that a
// file compiled for AVX2 or AVX-512 shares no function with the others.

#include <cstdint>

namespace orvanta::signature::mldsa65 {

inline constexpr int kKeccakRounds = 24;

struct KeccakSteps {
  // iota's round constant RC of round ir @[FIPS202, Algorithm 6].
  uint64_t roundConstants[kKeccakRounds];
  // rho's rotation of the lane at x + 5y @[FIPS202, Algorithm 2].
  int rho[25];
  // pi fills lane i from lane piSource[i] @[FIPS202, Algorithm 3]:
  // A'[x, y] = A[(x + 3y) mod 5, x].
  int piSource[25];
};

namespace keccak_internal {

// Rc is rc(t) of @[FIPS202, Algorithm 5]: one bit of the LFSR
// x^8 + x^6 + x^5 + x^4 + 1, with R[0] held in bit 7.
consteval bool Rc(int t) {
  if (t % 255 == 0) {
    return true;
  }
  unsigned r = 0x80;
  for (int i = 1; i <= t % 255; ++i) {
    const unsigned r8 = r & 1;
    r >>= 1;
    if (r8) {
      r ^= 0x80 | 0x08 | 0x04 | 0x02;  // R[0], R[4], R[5], R[6]
    }
  }
  return (r & 0x80) != 0;
}

consteval KeccakSteps MakeKeccakSteps() {
  KeccakSteps s{};
  for (int ir = 0; ir < kKeccakRounds; ++ir) {
    uint64_t c = 0;
    for (int j = 0; j <= 6; ++j) {
      if (Rc(j + 7 * ir)) {
        c |= uint64_t{1} << ((1 << j) - 1);
      }
    }
    s.roundConstants[ir] = c;
  }
  // rho walks (x, y) -> (y, 2x + 3y) from (1, 0); lane 0 is not rotated.
  s.rho[0] = 0;
  int x = 1;
  int y = 0;
  for (int t = 0; t < 24; ++t) {
    s.rho[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    const int nextY = (2 * x + 3 * y) % 5;
    x = y;
    y = nextY;
  }
  for (int yy = 0; yy < 5; ++yy) {
    for (int xx = 0; xx < 5; ++xx) {
      s.piSource[xx + 5 * yy] = (xx + 3 * yy) % 5 + 5 * xx;
    }
  }
  return s;
}

}  // namespace keccak_internal

inline constexpr KeccakSteps kKeccakSteps = keccak_internal::MakeKeccakSteps();

static_assert(kKeccakSteps.roundConstants[0] == 1);
static_assert(kKeccakSteps.roundConstants[1] == 0x8082);
static_assert(kKeccakSteps.roundConstants[23] == 0x8000000080008008);
static_assert(kKeccakSteps.rho[1] == 1 && kKeccakSteps.rho[6] == 44 &&
              kKeccakSteps.rho[24] == 14);
static_assert(kKeccakSteps.piSource[1] == 6 && kKeccakSteps.piSource[5] == 3);

}  // namespace orvanta::signature::mldsa65

#endif  // ORVANTA_SIGNATURE_MLDSA65_KECCAK_STEPS_H_
