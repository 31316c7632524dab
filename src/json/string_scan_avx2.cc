#include "json/string_scan_avx2.h"

#include <immintrin.h>

#include <cstdint>

namespace orvanta::json::avx2 {

namespace {

// Mask has bit k set when byte k of a block is 0xFF.
uint64_t Mask(__m256i v) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(v));
}

}  // namespace

size_t OrdinaryRun(const char* p, size_t n, bool* plain) {
  // Among the bytes below 0x80, a quotation mark (0x22) and a backslash
  // (0x5C) are the only ones equal to their low nibble's entry here; for a
  // byte of 0x80 and above the shuffle gives zero, which is not that byte.
  constexpr char kNo = static_cast<char>(0x80);
  const __m256i marks =
      _mm256_setr_epi8(kNo, kNo, '"', kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo,
                       kNo, '\\', kNo, kNo, kNo, kNo, kNo, '"', kNo, kNo, kNo,
                       kNo, kNo, kNo, kNo, kNo, kNo, '\\', kNo, kNo, kNo);
  const __m256i control = _mm256_set1_epi8(0x1F);
  const auto mark = [&](__m256i v) {
    return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(marks, v), v);
  };
  // An unsigned comparison: the bytes of 0x80 and above are no control
  // bytes.
  const auto atMostControl = [&](__m256i v) {
    return _mm256_cmpeq_epi8(_mm256_min_epu8(v, control), v);
  };
  const auto load = [p](size_t at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
  };
  // Most strings end within their first block: it is looked at alone.
  const __m256i first = load(0);
  if (const uint64_t stops =
          Mask(_mm256_or_si256(mark(first), atMostControl(first)));
      stops != 0) {
    const int k = __builtin_ctzll(stops);
    if ((Mask(first) & ((uint64_t{1} << k) - 1)) != 0) {
      *plain = false;
    }
    return static_cast<size_t>(k);
  }
  // The high bits of every byte passed over.
  __m256i high = first;
  size_t i = 32;
  while (i < n) {
    // The last step ends at the end and overlaps bytes already passed:
    // they are ordinary, so they change neither result.
    if (n - i < 64) {
      i = n - 64;
    }
    const __m256i a = load(i);
    const __m256i b = load(i + 32);
    // One test for the two blocks: a control byte in either is one in
    // their bytewise minimum.
    const __m256i stop = _mm256_or_si256(_mm256_or_si256(mark(a), mark(b)),
                                         atMostControl(_mm256_min_epu8(a, b)));
    if (!_mm256_testz_si256(stop, stop)) {
      const uint64_t stops = Mask(_mm256_or_si256(mark(a), atMostControl(a))) |
                             Mask(_mm256_or_si256(mark(b), atMostControl(b)))
                                 << 32;
      const int k = __builtin_ctzll(stops);
      const uint64_t highs = Mask(a) | Mask(b) << 32;
      if ((highs & ((uint64_t{1} << k) - 1)) != 0) {
        *plain = false;
      }
      i += static_cast<size_t>(k);
      break;
    }
    high = _mm256_or_si256(high, _mm256_or_si256(a, b));
    i += 64;
  }
  if (_mm256_movemask_epi8(high) != 0) {
    *plain = false;
  }
  return i;
}

}  // namespace orvanta::json::avx2
