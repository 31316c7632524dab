// Keccak-f[1600] @[FIPS202, Section 3.3] for the AVX2 backend: four states
// at once, one 256-bit register per lane, and a scalar single-state version
// built for the same CPU (BMI2 rotates).

#include <immintrin.h>

#include <cstdint>

#include "signature/mldsa65/keccak_steps.h"
#include "signature/mldsa65/kernels_avx2.h"

namespace orvanta::signature::mldsa65::avx2 {

namespace {

// ScalarLanes and VectorLanes give the permutation its three operations on
// one lane (scalar) or the same lane of four states (vector).
struct ScalarLanes {
  using Lane = uint64_t;
  static Lane Xor(Lane a, Lane b) { return a ^ b; }
  // AndNot is ~a & b.
  static Lane AndNot(Lane a, Lane b) { return ~a & b; }
  static Lane Rol(Lane v, int n) {
    return n == 0 ? v : (v << n) | (v >> (64 - n));
  }
  static Lane Constant(uint64_t c) { return c; }
};

struct VectorLanes {
  using Lane = __m256i;
  static Lane Xor(Lane a, Lane b) { return _mm256_xor_si256(a, b); }
  static Lane AndNot(Lane a, Lane b) { return _mm256_andnot_si256(a, b); }
  // Rol rotates each 64-bit lane left by n, a compile-time constant once the
  // round is unrolled; byte-sized rotations are one shuffle.
  static Lane Rol(Lane v, int n) {
    if (n == 0) {
      return v;
    }
    if (n == 8) {
      const __m256i k = _mm256_setr_epi8(
          7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,  //
          7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
      return _mm256_shuffle_epi8(v, k);
    }
    if (n == 56) {
      const __m256i k = _mm256_setr_epi8(
          1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,  //
          1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
      return _mm256_shuffle_epi8(v, k);
    }
    return _mm256_or_si256(_mm256_slli_epi64(v, n),
                           _mm256_srli_epi64(v, 64 - n));
  }
  static Lane Constant(uint64_t c) {
    return _mm256_set1_epi64x(static_cast<long long>(c));
  }
};

// Round computes one round of Keccak-p[1600] from a into e, a plane of
// five output lanes at a time so that the rho-pi lanes of a plane stay in
// registers through chi. c holds the column parities of a on entry (theta)
// and those of e on return, summed while e is written.
template <class L>
__attribute__((always_inline)) inline void Round(const typename L::Lane a[25],
                                                 typename L::Lane e[25],
                                                 typename L::Lane c[5],
                                                 uint64_t rc) {
  using Lane = typename L::Lane;
  // theta
  Lane d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) {
    d[x] = L::Xor(c[(x + 4) % 5], L::Rol(c[(x + 1) % 5], 1));
  }
#pragma GCC unroll 5
  for (int y = 0; y < 5; ++y) {
    // rho and pi into one plane
    Lane b[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const int src = kKeccakSteps.piSource[x + 5 * y];
      b[x] = L::Rol(L::Xor(a[src], d[src % 5]), kKeccakSteps.rho[src]);
    }
    // chi, and iota on lane 0
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      Lane v = L::Xor(b[x], L::AndNot(b[(x + 1) % 5], b[(x + 2) % 5]));
      if (x + 5 * y == 0) {
        v = L::Xor(v, L::Constant(rc));
      }
      e[x + 5 * y] = v;
      c[x] = y == 0 ? v : L::Xor(c[x], v);
    }
  }
}

// Permute applies the 24 rounds of Keccak-p[1600, 24] to a[25], two rounds
// per step through a second state.
template <class L>
__attribute__((always_inline)) inline void Permute(typename L::Lane a[25]) {
  using Lane = typename L::Lane;
  Lane e[25];
  Lane c[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) {
    c[x] = L::Xor(L::Xor(L::Xor(a[x], a[x + 5]), L::Xor(a[x + 10], a[x + 15])),
                  a[x + 20]);
  }
  for (int r = 0; r < kKeccakRounds; r += 2) {
    Round<L>(a, e, c, kKeccakSteps.roundConstants[r]);
    Round<L>(e, a, c, kKeccakSteps.roundConstants[r + 1]);
  }
}

}  // namespace

// BMI1 for andn; HostCpuFeatures().avx2, which avx2Kernels() checks, has it.
__attribute__((target("bmi"))) void keccakF1600(uint64_t state[25]) {
  Permute<ScalarLanes>(state);
}

void keccakF1600x4(uint64_t state[100]) {
  __m256i a[25];
  for (int i = 0; i < 25; ++i) {
    a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 4 * i));
  }
  Permute<VectorLanes>(a);
  for (int i = 0; i < 25; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + 4 * i), a[i]);
  }
}

}  // namespace orvanta::signature::mldsa65::avx2
