#include "signature/codec_avx2.h"

#include <immintrin.h>

namespace orvanta::signature::avx2 {

size_t decodeBase64Blocks(const uint8_t* in, size_t blocks, uint8_t* out) {
  // A byte is a symbol exactly when the bits its high and its low nibble
  // select have none in common. Bit 0: high nibble 0, 1 or 8 to F. Bit 1:
  // high 2 with low other than B ("+") or F ("/"). Bit 2: high 3 with low A
  // to F. Bit 3: high 4 or 6 with low 0. Bit 4: high 5 or 7 with low B to F.
  const __m256i highBits = _mm256_setr_epi8(
      0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x10, 0x01, 0x01, 0x01, 0x01,
      0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x10,
      0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01);
  const __m256i lowBits = _mm256_setr_epi8(
      0x0B, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x07, 0x15,
      0x17, 0x17, 0x17, 0x15, 0x0B, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03,
      0x03, 0x03, 0x07, 0x15, 0x17, 0x17, 0x17, 0x15);
  // What to add to a symbol to get its value, by high nibble; index 1 is
  // for "/", whose index is moved down by one.
  const __m256i offsets = _mm256_setr_epi8(
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  // Four sextets a, b, c, d to the 24 bits abcd of a 32-bit lane, then the
  // lane's three bytes high first, twelve per 128-bit half, then the two
  // halves' twelve bytes side by side.
  const __m256i pairs = _mm256_set1_epi32(0x01400140);
  const __m256i quads = _mm256_set1_epi32(0x00011000);
  const __m256i bytes = _mm256_setr_epi8(
      2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
      2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i halves = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);

  const auto load = [in](size_t k) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * k));
  };
  const auto bad = [&](__m256i v) {
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i lo = _mm256_and_si256(v, nibble);
    return _mm256_and_si256(_mm256_shuffle_epi8(highBits, hi),
                            _mm256_shuffle_epi8(lowBits, lo));
  };
  // decode writes the 24 bytes of a run of symbols at out + 24 * k.
  const auto decode = [&](__m256i v, size_t k) {
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i index = _mm256_add_epi8(hi, _mm256_cmpeq_epi8(v, slash));
    const __m256i sextets =
        _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, index));
    const __m256i words = _mm256_maddubs_epi16(sextets, pairs);
    const __m256i lanes = _mm256_madd_epi16(words, quads);
    const __m256i packed =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(lanes, bytes), halves);
    uint8_t* o = out + 24 * k;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                     _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16),
                     _mm256_extracti128_si256(packed, 1));
  };

  size_t done = 0;
  // Two runs a step, with one test for both.
  for (; done + 2 <= blocks; done += 2) {
    const __m256i a = load(done);
    const __m256i b = load(done + 1);
    const __m256i either = _mm256_or_si256(bad(a), bad(b));
    if (!_mm256_testz_si256(either, either)) {
      break;
    }
    decode(a, done);
    decode(b, done + 1);
  }
  // The last run, or the first of a pair that holds something else.
  if (done < blocks) {
    const __m256i a = load(done);
    const __m256i none = bad(a);
    if (_mm256_testz_si256(none, none)) {
      decode(a, done);
      ++done;
    }
  }
  return done;
}

}  // namespace orvanta::signature::avx2
