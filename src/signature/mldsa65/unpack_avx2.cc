// Decoding of t1 and z and UseHint for the AVX2 backend: eight coefficients
// per step, their bytes gathered by one shuffle and their bits by one
// variable shift.

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "signature/mldsa65/kernels_avx2.h"

namespace orvanta::signature::mldsa65::avx2 {

namespace {

constexpr int32_t kQ = 8380417;
constexpr int32_t kGamma1 = 1 << 19;
constexpr int32_t kGamma2 = (kQ - 1) / 32;

}  // namespace

void useHint(int32_t b[256], const int32_t a[256], const uint8_t h[256]) {
  // decompose and useHint of rounding.h, eight lanes at a time.
  const __m256i c127 = _mm256_set1_epi32(127);
  const __m256i c1025 = _mm256_set1_epi32(1025);
  const __m256i half = _mm256_set1_epi32(1 << 21);
  const __m256i fifteen = _mm256_set1_epi32(15);
  const __m256i twoGamma2 = _mm256_set1_epi32(2 * kGamma2);
  const __m256i halfQ = _mm256_set1_epi32((kQ - 1) / 2);
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i ones = _mm256_set1_epi32(-1);
  for (int i = 0; i < 256; i += 8) {
    const __m256i r =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    __m256i r1 = _mm256_srai_epi32(_mm256_add_epi32(r, c127), 7);
    r1 = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_mullo_epi32(r1, c1025), half), 22);
    r1 = _mm256_and_si256(r1, fifteen);
    __m256i r0 = _mm256_sub_epi32(r, _mm256_mullo_epi32(r1, twoGamma2));
    // Above (q - 1) / 2 the remainder belongs to the wrapped r1 = 0.
    r0 = _mm256_sub_epi32(
        r0, _mm256_and_si256(_mm256_srai_epi32(_mm256_sub_epi32(halfQ, r0), 31),
                             q));
    // +1 for r0 > 0, -1 otherwise; taken where the hint is 1.
    const __m256i positive = _mm256_cmpgt_epi32(r0, zero);
    const __m256i step = _mm256_or_si256(_mm256_xor_si256(positive, ones), one);
    uint64_t hint8;
    std::memcpy(&hint8, h + i, sizeof(hint8));
    const __m256i hint = _mm256_sub_epi32(
        zero,
        _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(hint8))));
    const __m256i out = _mm256_and_si256(
        _mm256_add_epi32(r1, _mm256_and_si256(step, hint)), fifteen);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + i), out);
  }
}

bool zUnpackChknorm(int32_t r[256], const uint8_t a[640], int32_t bound) {
  // Eight coefficients from 20 bytes: four from bytes 0 to 9 in the low
  // half, four from bytes 10 to 19 in the high half; coefficient k of a
  // half starts at byte 0, 2, 5 or 7, shifted by 0 or 4 bits.
  const __m256i gather =
      _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1,  //
                       0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  const __m256i mask = _mm256_set1_epi32((1 << 20) - 1);
  const __m256i gamma1 = _mm256_set1_epi32(kGamma1);
  const __m256i limit = _mm256_set1_epi32(bound - 1);
  __m256i bad = _mm256_setzero_si256();
  // The last step's high load would pass the end: it reads a copy.
  alignas(16) uint8_t last[32] = {};
  std::memcpy(last, a + 620, 20);
  for (int i = 0; i < 32; ++i) {
    const uint8_t* p = i < 31 ? a + 20 * i : last;
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 10)), 1);
    const __m256i bits = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_shuffle_epi8(v, gather), shifts), mask);
    const __m256i z = _mm256_sub_epi32(gamma1, bits);
    bad = _mm256_or_si256(bad, _mm256_cmpgt_epi32(_mm256_abs_epi32(z), limit));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + 8 * i), z);
  }
  return _mm256_testz_si256(bad, bad) == 0;
}

void t1Unpack(int32_t r[256], const uint8_t a[320]) {
  // Eight coefficients from 10 bytes, both halves from the same 16-byte
  // load: coefficient k starts at byte 0, 1, 2, 3, 5, 6, 7 or 8, shifted by
  // 0, 2, 4 or 6 bits.
  const __m256i gather = _mm256_setr_epi8(
      0, 1, -1, -1, 1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1,  //
      5, 6, -1, -1, 6, 7, -1, -1, 7, 8, -1, -1, 8, 9, -1, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i mask = _mm256_set1_epi32(0x3FF);
  // The last step's load would pass the end: it reads a copy.
  alignas(16) uint8_t last[16] = {};
  std::memcpy(last, a + 310, 10);
  for (int i = 0; i < 32; ++i) {
    const uint8_t* p = i < 31 ? a + 10 * i : last;
    const __m256i v = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m256i t = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_shuffle_epi8(v, gather), shifts), mask);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + 8 * i), t);
  }
}

}  // namespace orvanta::signature::mldsa65::avx2
