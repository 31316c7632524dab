// Rejection sampling of uniform coefficients mod q @[FIPS204, Algorithm 14]
// for the AVX2 backend: eight 3-byte candidates per step, accepted lanes
// packed to the front by a permutation looked up from the acceptance mask.

#include <immintrin.h>

#include <cstdint>

#include "signature/mldsa65/kernels_avx2.h"

namespace orvanta::signature::mldsa65::avx2 {

namespace {

constexpr int32_t kQ = 8380417;

// For each 8-bit mask, the indices of its set bits in ascending order,
// padded with zeros.
struct CompressTable {
  alignas(8) uint8_t idx[256][8];
};

constexpr CompressTable MakeCompressTable() {
  CompressTable t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int i = 0; i < 8; ++i) {
      if (((m >> i) & 1) != 0) {
        t.idx[m][n++] = static_cast<uint8_t>(i);
      }
    }
  }
  return t;
}

constexpr CompressTable kCompress = MakeCompressTable();

}  // namespace

unsigned rejUniform(int32_t* a, unsigned len, const uint8_t* buf,
                    unsigned buflen) {
  unsigned ctr = 0;
  unsigned pos = 0;
  // After the qword permute the low half holds bytes 0..15 and the high
  // half bytes 8..23; each 32-bit lane then takes its three bytes.
  const __m256i spread = _mm256_setr_epi8(
      0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
      4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m256i mask = _mm256_set1_epi32(0x7FFFFF);
  const __m256i bound = _mm256_set1_epi32(kQ);
  // A step reads 32 bytes (uses 24) and stores 8 lanes, of which the
  // accepted ones stay.
  while (ctr + 8 <= len && pos + 32 <= buflen) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + pos));
    v = _mm256_permute4x64_epi64(v, 0x94);
    v = _mm256_and_si256(_mm256_shuffle_epi8(v, spread), mask);
    const __m256i good = _mm256_cmpgt_epi32(bound, v);
    const unsigned m =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(good)));
    const __m256i perm = _mm256_cvtepu8_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompress.idx[m])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + ctr),
                        _mm256_permutevar8x32_epi32(v, perm));
    ctr += static_cast<unsigned>(__builtin_popcount(m));
    pos += 24;
  }
  while (ctr < len && pos + 3 <= buflen) {
    const uint32_t t = (buf[pos] | (uint32_t{buf[pos + 1]} << 8) |
                        (uint32_t{buf[pos + 2]} << 16)) &
                       0x7FFFFF;
    pos += 3;
    if (t < static_cast<uint32_t>(kQ)) {
      a[ctr++] = static_cast<int32_t>(t);
    }
  }
  return ctr;
}

}  // namespace orvanta::signature::mldsa65::avx2
