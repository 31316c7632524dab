#include "json/string_scan_avx2.h"

#include <immintrin.h>

#include <cstdint>

namespace orvanta::json::avx2 {

size_t OrdinaryRun(const char* p, size_t n, bool* plain) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control = _mm256_set1_epi8(0x1F);
  // special sets every byte of a block that is a quotation mark, a
  // backslash or at most 0x1F (an unsigned comparison: the bytes of 0x80 and
  // above are not control bytes).
  const auto special = [&](__m256i v) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote),
                                           _mm256_cmpeq_epi8(v, backslash)),
                           _mm256_cmpeq_epi8(_mm256_min_epu8(v, control), v));
  };
  const auto load = [p](size_t at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
  };
  // The high bits of every byte passed over.
  __m256i high = _mm256_setzero_si256();
  size_t i = 0;
  // Two blocks a step while they are ordinary, which is most of a long
  // string.
  for (; n - i >= 64; i += 64) {
    const __m256i a = load(i);
    const __m256i b = load(i + 32);
    const __m256i stop = _mm256_or_si256(special(a), special(b));
    if (!_mm256_testz_si256(stop, stop)) {
      break;
    }
    high = _mm256_or_si256(high, _mm256_or_si256(a, b));
  }
  uint32_t highPrefix = 0;
  while (i < n) {
    // The last block ends at the end and overlaps bytes already passed:
    // they are ordinary, so they change neither result.
    if (n - i < 32) {
      i = n - 32;
    }
    const __m256i v = load(i);
    const auto stop = static_cast<uint32_t>(_mm256_movemask_epi8(special(v)));
    if (stop != 0) {
      const int k = __builtin_ctz(stop);
      highPrefix = static_cast<uint32_t>(_mm256_movemask_epi8(v)) &
                   ((uint32_t{1} << k) - 1);
      i += static_cast<size_t>(k);
      break;
    }
    high = _mm256_or_si256(high, v);
    i += 32;
  }
  if (highPrefix != 0 || _mm256_movemask_epi8(high) != 0) {
    *plain = false;
  }
  return i;
}

}  // namespace orvanta::json::avx2
