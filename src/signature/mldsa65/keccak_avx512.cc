// Keccak-f[1600] @[FIPS202, Section 3.3] on four states at once, one 256-bit
// register per lane, with the AVX-512VL forms of the 256-bit instructions:
// vprolq rotates a lane in one instruction and vpternlogq computes any
// three-input boolean function, so chi is one instruction per lane and a
// column parity two. The 32 registers of the EVEX encoding nearly hold the
// state, theta's D and a plane at once.

#include <immintrin.h>

#include <cstdint>

#include "signature/mldsa65/keccak_steps.h"
#include "signature/mldsa65/kernels_avx512.h"

namespace orvanta::signature::mldsa65::avx512 {

namespace {

// vpternlogq truth tables: bit (a << 2 | b << 1 | c) of the immediate is
// f(a, b, c).
constexpr int kXor3 = 0x96;       // a ^ b ^ c
constexpr int kXorAndNot = 0xD2;  // a ^ (~b & c)
static_assert(((kXorAndNot >> 0b100) & 1) == 1 &&
              ((kXorAndNot >> 0b101) & 1) == 0 &&
              ((kXorAndNot >> 0b001) & 1) == 1);

__attribute__((always_inline)) inline __m256i Xor3(__m256i a, __m256i b,
                                                   __m256i c) {
  return _mm256_ternarylogic_epi64(a, b, c, kXor3);
}

// Rotl rotates each 64-bit lane left by n, for 0 <= n < 64. vprolq takes
// its count as an immediate, which must be a constant expression, so every
// count has its own instantiation: RotlFrom<kN> rotates by kN when n == kN
// and passes smaller n down. Once the loops are unrolled n is a constant and
// the chain of tests folds to the one vprolq.
template <int kN>
__attribute__((always_inline)) inline __m256i RotlFrom(__m256i v, int n) {
  if constexpr (kN == 0) {
    return v;
  } else {
    return n == kN ? _mm256_rol_epi64(v, kN) : RotlFrom<kN - 1>(v, n);
  }
}

__attribute__((always_inline)) inline __m256i Rotl(__m256i v, int n) {
  return RotlFrom<63>(v, n);
}

// Parity returns the xor of the five lanes of column x of s.
__attribute__((always_inline)) inline __m256i Parity(const __m256i s[25],
                                                     int x) {
  return Xor3(Xor3(s[x], s[x + 5], s[x + 10]), s[x + 15], s[x + 20]);
}

// Round computes one round of Keccak-p[1600] from a into e. c holds the
// column parities of a on entry and those of e on return.
__attribute__((always_inline)) inline void Round(const __m256i a[25],
                                                 __m256i e[25], __m256i c[5],
                                                 uint64_t rc) {
  // theta's D[x] = C[x-1] ^ rot(C[x+1], 1), formed once so that the
  // parities die early: the state, D and one plane then fit in the 32
  // registers.
  __m256i d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) {
    d[x] =
        _mm256_xor_si256(c[(x + 4) % 5], _mm256_rol_epi64(c[(x + 1) % 5], 1));
  }
#pragma GCC unroll 5
  for (int y = 0; y < 5; ++y) {
    // theta, rho and pi into one plane of five lanes.
    __m256i b[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const int src = kKeccakSteps.piSource[x + 5 * y];
      b[x] = Rotl(_mm256_xor_si256(a[src], d[src % 5]), kKeccakSteps.rho[src]);
    }
    // chi, and iota on lane 0.
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      e[x + 5 * y] = _mm256_ternarylogic_epi64(b[x], b[(x + 1) % 5],
                                               b[(x + 2) % 5], kXorAndNot);
    }
    if (y == 0) {
      e[0] = _mm256_xor_si256(e[0],
                              _mm256_set1_epi64x(static_cast<long long>(rc)));
    }
  }
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) {
    c[x] = Parity(e, x);
  }
}

}  // namespace

void keccakF1600x4(uint64_t state[100]) {
  __m256i a[25];
  __m256i e[25];
  __m256i c[5];
  for (int i = 0; i < 25; ++i) {
    a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 4 * i));
  }
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) {
    c[x] = Parity(a, x);
  }
  // Two rounds per step, through e and back into a.
  for (int r = 0; r < kKeccakRounds; r += 2) {
    Round(a, e, c, kKeccakSteps.roundConstants[r]);
    Round(e, a, c, kKeccakSteps.roundConstants[r + 1]);
  }
  for (int i = 0; i < 25; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + 4 * i), a[i]);
  }
}

}  // namespace orvanta::signature::mldsa65::avx512
