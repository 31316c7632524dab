// NTT, inverse NTT and pointwise Montgomery products of the AVX2 backend.
// Eight coefficients per register. The NTT butterflies multiply by a
// constant with a precomputed quotient estimate (Shoup's method: two
// high products and two low ones); the pointwise products and the final
// scale of the inverse NTT use a signed Montgomery step, which bounds its
// result below q.

#include <immintrin.h>

#include <cstdint>

#include "signature/mldsa65/kernels_avx2.h"

namespace orvanta::signature::mldsa65::avx2 {

namespace {

constexpr int32_t kQ = 8380417;
// kQinv is q^-1 mod 2^32.
constexpr int32_t kQinv = 58728449;
static_assert(static_cast<uint32_t>(kQ) * static_cast<uint32_t>(kQinv) == 1u);

constexpr int64_t kRModQ = (int64_t{1} << 32) % kQ;
// 256^-1 mod q, the scale of @[FIPS204, Algorithm 42].
constexpr int64_t kInv256 = 8347681;
static_assert(kInv256 * 256 % kQ == 1);

constexpr int64_t MulMod(int64_t a, int64_t b) { return a * b % kQ; }

// Centered maps [0, q) to (-q/2, q/2].
constexpr int32_t Centered(int64_t v) {
  return static_cast<int32_t>(v > kQ / 2 ? v - kQ : v);
}

constexpr int32_t TimesQinv(int32_t z) {
  return static_cast<int32_t>(static_cast<uint32_t>(z) *
                              static_cast<uint32_t>(kQinv));
}

// Brv8 is BitRev_8 @[FIPS204, Section 7.5].
constexpr int Brv8(int k) {
  int r = 0;
  for (int i = 0; i < 8; ++i) {
    r |= ((k >> i) & 1) << (7 - i);
  }
  return r;
}

// A multiplier for MontMul: the constant times R, centered, and that times
// q^-1 mod 2^32.
struct Mult {
  int32_t z;
  int32_t zq;
};

constexpr Mult MakeMult(int64_t plain) {
  const int32_t z = Centered(MulMod(plain % kQ, kRModQ));
  return Mult{z, TimesQinv(z)};
}

// A multiplier for ShoupMul: the constant z, centered, and
// zs = round(z * 2^32 / q), which fits in 32 bits since |z| < q/2.
struct Shoup {
  int32_t z;
  int32_t zs;
};

constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

constexpr Shoup MakeShoup(int64_t plain) {
  const int32_t z = Centered(plain % kQ);
  const int64_t zs = FloorDiv(int64_t{z} * (int64_t{1} << 32) + kQ / 2, kQ);
  return Shoup{z, static_cast<int32_t>(zs)};
}

// Zeta tables: zeta^BitRev8(k) for zeta = 1753 as Shoup multipliers, and
// the per-lane multipliers of the three layers done inside one register
// (len 4, 2 and 1) for each block of 16 coefficients, in the lane order those
// layers use.
struct NttTables {
  Shoup zeta[256];
  alignas(32) int32_t fwd_z[3][16][8];
  alignas(32) int32_t fwd_zs[3][16][8];
  alignas(32) int32_t inv_z[3][16][8];
  alignas(32) int32_t inv_zs[3][16][8];
  Mult scale;       // 256^-1 * R: applied with the last inverse layer
  Mult zeta_scale;  // zeta^BitRev8(1) * 256^-1 * R
};

constexpr NttTables MakeNttTables() {
  NttTables t{};
  int64_t plain[256] = {};
  for (int k = 0; k < 256; ++k) {
    int64_t p = 1;
    for (int e = 0; e < Brv8(k); ++e) {
      p = MulMod(p, 1753);
    }
    plain[k] = p;
    t.zeta[k] = MakeShoup(p);
  }
  for (int h = 0; h < 16; ++h) {
    for (int lane = 0; lane < 8; ++lane) {
      // Forward: len 4 over [a0..a3 | b0..b3], len 2 over
      // [a0 a1 a4 a5 | b0 b1 b4 b5], len 1 over [a0 a2 a4 a6 | b0 b2 b4 b6].
      const int fwd[3] = {32 + 2 * h + lane / 4, 64 + 4 * h + lane / 2,
                          128 + 8 * h + lane};
      // Inverse, same lanes: block b of a layer with nb blocks takes
      // -zeta[2nb - 1 - b], applied as zeta * (hi - lo).
      const int inv[3] = {255 - (8 * h + lane), 127 - (4 * h + lane / 2),
                          63 - (2 * h + lane / 4)};
      for (int layer = 0; layer < 3; ++layer) {
        t.fwd_z[layer][h][lane] = t.zeta[fwd[layer]].z;
        t.fwd_zs[layer][h][lane] = t.zeta[fwd[layer]].zs;
        t.inv_z[layer][h][lane] = t.zeta[inv[layer]].z;
        t.inv_zs[layer][h][lane] = t.zeta[inv[layer]].zs;
      }
    }
  }
  // MontMul divides by R once, so these carry R^2.
  t.scale = MakeMult(MulMod(kInv256, kRModQ));
  t.zeta_scale = MakeMult(MulMod(MulMod(plain[1], kInv256), kRModQ));
  return t;
}

constexpr NttTables kNtt = MakeNttTables();

// zeta^128 = 4808194 = q - 3572223.
static_assert(kNtt.zeta[1].z == -3572223);

// The first registers of each pair in the len 64 layer of a column.
constexpr int kLen64Lo[4] = {0, 1, 4, 5};

__m256i Splat(int32_t v) { return _mm256_set1_epi32(v); }

// MontMul returns a * b * R^-1 per lane, |result| < q when |a * b| < 2^31 q;
// bq is b * q^-1 mod 2^32.
inline __m256i MontMul(__m256i a, __m256i b, __m256i bq) {
  const __m256i q = Splat(kQ);
  const __m256i m = _mm256_mullo_epi32(a, bq);
  const __m256i pe = _mm256_mul_epi32(a, b);
  const __m256i po =
      _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
  const __m256i qe = _mm256_mul_epi32(m, q);
  const __m256i qo = _mm256_mul_epi32(_mm256_srli_epi64(m, 32), q);
  // a * b - m * q is a multiple of 2^32: subtract the high halves.
  const __m256i hp = _mm256_blend_epi32(_mm256_srli_epi64(pe, 32), po, 0xAA);
  const __m256i hq = _mm256_blend_epi32(_mm256_srli_epi64(qe, 32), qo, 0xAA);
  return _mm256_sub_epi32(hp, hq);
}

// Reduce64 returns the Montgomery reduction of 64-bit sums held in the even
// (e) and odd (o) 32-bit lanes, |result| < q when |sum| < 2^31 q.
inline __m256i Reduce64(__m256i e, __m256i o) {
  const __m256i q = Splat(kQ);
  const __m256i qinv = Splat(kQinv);
  const __m256i me = _mm256_mul_epu32(e, qinv);
  const __m256i mo = _mm256_mul_epu32(o, qinv);
  const __m256i re = _mm256_sub_epi64(e, _mm256_mul_epi32(me, q));
  const __m256i ro = _mm256_sub_epi64(o, _mm256_mul_epi32(mo, q));
  return _mm256_blend_epi32(_mm256_srli_epi64(re, 32), ro, 0xAA);
}

inline __m256i Load(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline void Store(int32_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// ShoupMul returns r = a * z - floor(a * zs / 2^32) * q, congruent to a * z;
// for |a| < 2^31, -q/4 < r < 5q/4. zs_odd holds zs in the even 32-bit
// lanes for the odd products (zs itself when all lanes are equal).
inline __m256i ShoupMul(__m256i a, __m256i z, __m256i zs, __m256i zs_odd) {
  const __m256i pe = _mm256_mul_epi32(a, zs);
  const __m256i po = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), zs_odd);
  const __m256i quot = _mm256_blend_epi32(_mm256_srli_epi64(pe, 32), po, 0xAA);
  // The true difference is small, so it is exact mod 2^32. q is hidden from
  // the compiler, which would otherwise turn quot * q into four shifts and
  // adds, slower than one multiply.
  __m256i q = Splat(kQ);
  __asm__("" : "+x"(q));
  return _mm256_sub_epi32(_mm256_mullo_epi32(a, z),
                          _mm256_mullo_epi32(quot, q));
}

// Butterfly is the Cooley-Tukey step of Algorithm 41; each layer adds less
// than 5q/4 to the bound.
inline void Butterfly(__m256i& lo, __m256i& hi, __m256i z, __m256i zs,
                      __m256i zs_odd) {
  const __m256i t = ShoupMul(hi, z, zs, zs_odd);
  hi = _mm256_sub_epi32(lo, t);
  lo = _mm256_add_epi32(lo, t);
}

inline void Butterfly(__m256i& lo, __m256i& hi, const Shoup& m) {
  const __m256i zs = Splat(m.zs);
  Butterfly(lo, hi, Splat(m.z), zs, zs);
}

inline void Butterfly(__m256i& lo, __m256i& hi, const int32_t* z,
                      const int32_t* zs) {
  const __m256i s = Load(zs);
  Butterfly(lo, hi, Load(z), s, _mm256_srli_epi64(s, 32));
}

// InvButterfly is the Gentleman-Sande step of Algorithm 42, with the
// negated zeta folded into the order of the difference.
inline void InvButterfly(__m256i& lo, __m256i& hi, __m256i z, __m256i zs,
                         __m256i zs_odd) {
  const __m256i t = lo;
  lo = _mm256_add_epi32(t, hi);
  hi = ShoupMul(_mm256_sub_epi32(hi, t), z, zs, zs_odd);
}

inline void InvButterfly(__m256i& lo, __m256i& hi, const Shoup& m) {
  const __m256i zs = Splat(m.zs);
  InvButterfly(lo, hi, Splat(m.z), zs, zs);
}

inline void InvButterfly(__m256i& lo, __m256i& hi, const int32_t* z,
                         const int32_t* zs) {
  const __m256i s = Load(zs);
  InvButterfly(lo, hi, Load(z), s, _mm256_srli_epi64(s, 32));
}

// FwdInRegister runs the layers len 4, 2 and 1 on the 16 coefficients of
// block h held in a (first 8) and b (last 8).
inline void FwdInRegister(__m256i& a, __m256i& b, int h) {
  __m256i x = _mm256_permute2x128_si256(a, b, 0x20);
  __m256i y = _mm256_permute2x128_si256(a, b, 0x31);
  Butterfly(x, y, kNtt.fwd_z[0][h], kNtt.fwd_zs[0][h]);
  __m256i x2 = _mm256_unpacklo_epi64(x, y);
  __m256i y2 = _mm256_unpackhi_epi64(x, y);
  Butterfly(x2, y2, kNtt.fwd_z[1][h], kNtt.fwd_zs[1][h]);
  __m256i x3 = _mm256_blend_epi32(x2, _mm256_slli_epi64(y2, 32), 0xAA);
  __m256i y3 = _mm256_blend_epi32(_mm256_srli_epi64(x2, 32), y2, 0xAA);
  Butterfly(x3, y3, kNtt.fwd_z[2][h], kNtt.fwd_zs[2][h]);
  const __m256i lo = _mm256_unpacklo_epi32(x3, y3);
  const __m256i hi = _mm256_unpackhi_epi32(x3, y3);
  a = _mm256_permute2x128_si256(lo, hi, 0x20);
  b = _mm256_permute2x128_si256(lo, hi, 0x31);
}

// InvInRegister undoes FwdInRegister's order: layers len 1, 2 and 4.
inline void InvInRegister(__m256i& a, __m256i& b, int h) {
  const __m256i lo = _mm256_shuffle_epi32(_mm256_permute2x128_si256(a, b, 0x20),
                                          _MM_SHUFFLE(3, 1, 2, 0));
  const __m256i hi = _mm256_shuffle_epi32(_mm256_permute2x128_si256(a, b, 0x31),
                                          _MM_SHUFFLE(3, 1, 2, 0));
  __m256i x3 = _mm256_unpacklo_epi64(lo, hi);
  __m256i y3 = _mm256_unpackhi_epi64(lo, hi);
  InvButterfly(x3, y3, kNtt.inv_z[0][h], kNtt.inv_zs[0][h]);
  __m256i x2 = _mm256_blend_epi32(x3, _mm256_slli_epi64(y3, 32), 0xAA);
  __m256i y2 = _mm256_blend_epi32(_mm256_srli_epi64(x3, 32), y3, 0xAA);
  InvButterfly(x2, y2, kNtt.inv_z[1][h], kNtt.inv_zs[1][h]);
  __m256i x = _mm256_unpacklo_epi64(x2, y2);
  __m256i y = _mm256_unpackhi_epi64(x2, y2);
  InvButterfly(x, y, kNtt.inv_z[2][h], kNtt.inv_zs[2][h]);
  a = _mm256_permute2x128_si256(x, y, 0x20);
  b = _mm256_permute2x128_si256(x, y, 0x31);
}

}  // namespace

void ntt(int32_t a[256]) {
  // Layers len 128, 64, 32: the eight registers 32 coefficients apart.
  for (int i = 0; i < 4; ++i) {
    __m256i r[8];
    for (int k = 0; k < 8; ++k) {
      r[k] = Load(a + 8 * (i + 4 * k));
    }
    for (int k = 0; k < 4; ++k) {
      Butterfly(r[k], r[k + 4], kNtt.zeta[1]);
    }
    for (int k : kLen64Lo) {
      Butterfly(r[k], r[k + 2], kNtt.zeta[2 + k / 4]);
    }
    for (int k = 0; k < 8; k += 2) {
      Butterfly(r[k], r[k + 1], kNtt.zeta[4 + k / 2]);
    }
    for (int k = 0; k < 8; ++k) {
      Store(a + 8 * (i + 4 * k), r[k]);
    }
  }
  // Layers len 16 and 8 across four registers, then 4, 2, 1 inside them.
  for (int g = 0; g < 8; ++g) {
    int32_t* p = a + 32 * g;
    __m256i r0 = Load(p);
    __m256i r1 = Load(p + 8);
    __m256i r2 = Load(p + 16);
    __m256i r3 = Load(p + 24);
    Butterfly(r0, r2, kNtt.zeta[8 + g]);
    Butterfly(r1, r3, kNtt.zeta[8 + g]);
    Butterfly(r0, r1, kNtt.zeta[16 + 2 * g]);
    Butterfly(r2, r3, kNtt.zeta[17 + 2 * g]);
    FwdInRegister(r0, r1, 2 * g);
    FwdInRegister(r2, r3, 2 * g + 1);
    Store(p, r0);
    Store(p + 8, r1);
    Store(p + 16, r2);
    Store(p + 24, r3);
  }
}

void invnttToMont(int32_t a[256]) {
  // Layers len 1, 2, 4 inside registers, then 8 and 16 across four.
  for (int g = 0; g < 8; ++g) {
    int32_t* p = a + 32 * g;
    __m256i r0 = Load(p);
    __m256i r1 = Load(p + 8);
    __m256i r2 = Load(p + 16);
    __m256i r3 = Load(p + 24);
    InvInRegister(r0, r1, 2 * g);
    InvInRegister(r2, r3, 2 * g + 1);
    InvButterfly(r0, r1, kNtt.zeta[31 - 2 * g]);
    InvButterfly(r2, r3, kNtt.zeta[30 - 2 * g]);
    InvButterfly(r0, r2, kNtt.zeta[15 - g]);
    InvButterfly(r1, r3, kNtt.zeta[15 - g]);
    Store(p, r0);
    Store(p + 8, r1);
    Store(p + 16, r2);
    Store(p + 24, r3);
  }
  // Layers len 32, 64, and 128 with the scale by 256^-1 * R folded in. The
  // sums double each layer to below 256q < 2^31 before that last step.
  const __m256i s = Splat(kNtt.scale.z);
  const __m256i sq = Splat(kNtt.scale.zq);
  const __m256i zs = Splat(kNtt.zeta_scale.z);
  const __m256i zsq = Splat(kNtt.zeta_scale.zq);
  for (int i = 0; i < 4; ++i) {
    __m256i r[8];
    for (int k = 0; k < 8; ++k) {
      r[k] = Load(a + 8 * (i + 4 * k));
    }
    for (int k = 0; k < 8; k += 2) {
      InvButterfly(r[k], r[k + 1], kNtt.zeta[7 - k / 2]);
    }
    for (int k : kLen64Lo) {
      InvButterfly(r[k], r[k + 2], kNtt.zeta[3 - k / 4]);
    }
    for (int k = 0; k < 4; ++k) {
      const __m256i t = r[k];
      r[k] = MontMul(_mm256_add_epi32(t, r[k + 4]), s, sq);
      r[k + 4] = MontMul(_mm256_sub_epi32(r[k + 4], t), zs, zsq);
    }
    for (int k = 0; k < 8; ++k) {
      Store(a + 8 * (i + 4 * k), r[k]);
    }
  }
}

void pointwiseMontgomery(int32_t c[256], const int32_t a[256],
                         const int32_t b[256]) {
  const __m256i qinv = Splat(kQinv);
  for (int i = 0; i < 256; i += 8) {
    const __m256i x = Load(a + i);
    const __m256i y = Load(b + i);
    Store(c + i, MontMul(x, y, _mm256_mullo_epi32(y, qinv)));
  }
}

void pointwiseAccMontgomery(int32_t c[256], const int32_t (*a)[256],
                            const int32_t (*b)[256], unsigned l) {
  // Products are below 16q^2, so sixteen of them stay below 2^31 q and take
  // one reduction; longer sums reduce every sixteen terms.
  constexpr unsigned kChunk = 16;
  for (int i = 0; i < 256; i += 8) {
    __m256i out = _mm256_setzero_si256();
    for (unsigned j0 = 0; j0 < l; j0 += kChunk) {
      const unsigned end = l - j0 < kChunk ? l : j0 + kChunk;
      __m256i e = _mm256_setzero_si256();
      __m256i o = _mm256_setzero_si256();
      for (unsigned j = j0; j < end; ++j) {
        const __m256i x = Load(a[j] + i);
        const __m256i y = Load(b[j] + i);
        e = _mm256_add_epi64(e, _mm256_mul_epi32(x, y));
        o = _mm256_add_epi64(o, _mm256_mul_epi32(_mm256_srli_epi64(x, 32),
                                                 _mm256_srli_epi64(y, 32)));
      }
      out = _mm256_add_epi32(out, Reduce64(e, o));
    }
    Store(c + i, out);
  }
}

}  // namespace orvanta::signature::mldsa65::avx2
