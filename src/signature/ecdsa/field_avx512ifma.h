#ifndef ORVANTA_SIGNATURE_ECDSA_FIELD_AVX512IFMA_H_
#define ORVANTA_SIGNATURE_ECDSA_FIELD_AVX512IFMA_H_

// Arithmetic mod p = 2^256 - 2^32 - 977 on eight lanes with AVX-512 IFMA:
// one field element per lane. Included only by files built for IFMA.
//
// An Fe8 holds five 52-bit limbs, value = sum of n[i] * 2^(52 i), not
// necessarily below p. IFMA multiplies bits 0..51 of its operands and
// ignores the rest, so every Fe8 given to Mul and Sqr has all five limbs
// below 2^52 (any value below 2^260). Every function here returns limbs 0..3
// below 2^52 and limb 4 below 2^49 (the weak form: value below 2^257), so
// any result may go into any function; only Normalize gives the value below
// p.

#include <immintrin.h>

#include <cstdint>

namespace orvanta::signature::ecdsa::ifma {

struct Fe8 {
  __m512i n[5];
};

inline constexpr uint64_t kMask52 = (uint64_t{1} << 52) - 1;
inline constexpr uint64_t kMask48 = (uint64_t{1} << 48) - 1;
// 2^256 = kR256 and 2^260 = kR260 (mod p).
inline constexpr uint64_t kR256 = 0x1000003D1;
inline constexpr uint64_t kR260 = 0x1000003D10;
// p's limbs: limb 0, limbs 1 to 3, limb 4.
inline constexpr uint64_t kP0 = 0xFFFFEFFFFFC2F;
inline constexpr uint64_t kP4 = kMask48;

inline __m512i Splat(uint64_t v) {
  return _mm512_set1_epi64(static_cast<long long>(v));
}

// MulLo and MulHi add bits 0..51 and 52..103 of a * b (each below 2^52).
inline __m512i MulLo(__m512i acc, __m512i a, __m512i b) {
  return _mm512_madd52lo_epu64(acc, a, b);
}
inline __m512i MulHi(__m512i acc, __m512i a, __m512i b) {
  return _mm512_madd52hi_epu64(acc, a, b);
}

inline Fe8 FeConst(uint64_t n0, uint64_t n1, uint64_t n2, uint64_t n3,
                   uint64_t n4) {
  return Fe8{{Splat(n0), Splat(n1), Splat(n2), Splat(n3), Splat(n4)}};
}
inline Fe8 FeZero() { return FeConst(0, 0, 0, 0, 0); }
inline Fe8 FeOne() { return FeConst(1, 0, 0, 0, 0); }

// Carry brings limbs below 2^62 to the weak form: the bits of limb 4 from
// 2^256 up fold into limb 0 (times 2^32 + 977), then one carry chain runs
// from limb 0 to limb 4. Limb 4 ends below 2^48 + 2^10.
inline Fe8 Carry(__m512i t0, __m512i t1, __m512i t2, __m512i t3, __m512i t4) {
  const __m512i m52 = Splat(kMask52);
  // x < 2^14, so x * kR256 < 2^47 and IFMA's low half is all of it.
  const __m512i x = _mm512_srli_epi64(t4, 48);
  t4 = _mm512_and_si512(t4, Splat(kMask48));
  t0 = MulLo(t0, x, Splat(kR256));
  t1 = _mm512_add_epi64(t1, _mm512_srli_epi64(t0, 52));
  t0 = _mm512_and_si512(t0, m52);
  t2 = _mm512_add_epi64(t2, _mm512_srli_epi64(t1, 52));
  t1 = _mm512_and_si512(t1, m52);
  t3 = _mm512_add_epi64(t3, _mm512_srli_epi64(t2, 52));
  t2 = _mm512_and_si512(t2, m52);
  t4 = _mm512_add_epi64(t4, _mm512_srli_epi64(t3, 52));
  t3 = _mm512_and_si512(t3, m52);
  return Fe8{{t0, t1, t2, t3, t4}};
}

// Reduce takes the ten columns of a product (each below 2^57) to the weak
// form. Columns 5..9 weigh 2^260 times columns 0..4: carried to 52 bits, each
// is multiplied by kR260 into the low columns.
inline Fe8 Reduce(__m512i t[10]) {
  const __m512i m52 = Splat(kMask52);
  const __m512i r260 = Splat(kR260);
#pragma GCC unroll 10
  for (int k = 5; k < 9; ++k) {
    t[k + 1] = _mm512_add_epi64(t[k + 1], _mm512_srli_epi64(t[k], 52));
    t[k] = _mm512_and_si512(t[k], m52);
  }
  // Column 9 now stays below 2^52: columns 5..9 weigh at most the product,
  // below 2^520. Its high half weighs 2^260 once folded.
  __m512i c5 = _mm512_setzero_si512();
#pragma GCC unroll 10
  for (int j = 0; j < 5; ++j) {
    t[j] = MulLo(t[j], t[5 + j], r260);
    if (j < 4) {
      t[j + 1] = MulHi(t[j + 1], t[5 + j], r260);
    } else {
      c5 = MulHi(c5, t[5 + j], r260);
    }
  }
  // c5 < 2^37 weighs 2^260.
  t[0] = MulLo(t[0], c5, r260);
  t[1] = MulHi(t[1], c5, r260);
  return Carry(t[0], t[1], t[2], t[3], t[4]);
}

// Mul returns a * b mod p.
inline Fe8 Mul(const Fe8& a, const Fe8& b) {
  __m512i t[10];
#pragma GCC unroll 10
  for (auto& c : t) {
    c = _mm512_setzero_si512();
  }
#pragma GCC unroll 10
  for (int i = 0; i < 5; ++i) {
#pragma GCC unroll 10
    for (int j = 0; j < 5; ++j) {
      t[i + j] = MulLo(t[i + j], a.n[i], b.n[j]);
      t[i + j + 1] = MulHi(t[i + j + 1], a.n[i], b.n[j]);
    }
  }
  return Reduce(t);
}

// Sqr returns a^2 mod p: the products of two different limbs once, doubled.
inline Fe8 Sqr(const Fe8& a) {
  __m512i t[10];
#pragma GCC unroll 10
  for (auto& c : t) {
    c = _mm512_setzero_si512();
  }
#pragma GCC unroll 10
  for (int i = 0; i < 5; ++i) {
#pragma GCC unroll 10
    for (int j = i + 1; j < 5; ++j) {
      t[i + j] = MulLo(t[i + j], a.n[i], a.n[j]);
      t[i + j + 1] = MulHi(t[i + j + 1], a.n[i], a.n[j]);
    }
  }
#pragma GCC unroll 10
  for (auto& c : t) {
    c = _mm512_slli_epi64(c, 1);
  }
#pragma GCC unroll 10
  for (int i = 0; i < 5; ++i) {
    t[2 * i] = MulLo(t[2 * i], a.n[i], a.n[i]);
    t[2 * i + 1] = MulHi(t[2 * i + 1], a.n[i], a.n[i]);
  }
  return Reduce(t);
}

// SqrN returns a^(2^k) mod p.
inline Fe8 SqrN(Fe8 a, int k) {
#pragma GCC unroll 10
  for (int i = 0; i < k; ++i) {
    a = Sqr(a);
  }
  return a;
}

// Add returns a + b mod p.
inline Fe8 Add(const Fe8& a, const Fe8& b) {
  return Carry(
      _mm512_add_epi64(a.n[0], b.n[0]), _mm512_add_epi64(a.n[1], b.n[1]),
      _mm512_add_epi64(a.n[2], b.n[2]), _mm512_add_epi64(a.n[3], b.n[3]),
      _mm512_add_epi64(a.n[4], b.n[4]));
}

// Sub returns a - b mod p as a + 32p - b: each limb of 32p is at least
// 2^52, above any limb of b.
inline Fe8 Sub(const Fe8& a, const Fe8& b) {
  const __m512i p0 = Splat(32 * kP0);
  const __m512i p1 = Splat(32 * kMask52);
  const __m512i p4 = Splat(32 * kP4);
  return Carry(_mm512_sub_epi64(_mm512_add_epi64(a.n[0], p0), b.n[0]),
               _mm512_sub_epi64(_mm512_add_epi64(a.n[1], p1), b.n[1]),
               _mm512_sub_epi64(_mm512_add_epi64(a.n[2], p1), b.n[2]),
               _mm512_sub_epi64(_mm512_add_epi64(a.n[3], p1), b.n[3]),
               _mm512_sub_epi64(_mm512_add_epi64(a.n[4], p4), b.n[4]));
}

// Neg returns -a mod p.
inline Fe8 Neg(const Fe8& a) { return Sub(FeZero(), a); }

// MulSmall returns k * a mod p for 2 <= k <= 8.
template <int k>
inline Fe8 MulSmall(const Fe8& a) {
  static_assert(k >= 2 && k <= 8);
  __m512i t[5];
#pragma GCC unroll 10
  for (int i = 0; i < 5; ++i) {
    __m512i s = _mm512_setzero_si512();
#pragma GCC unroll 10
    for (int b = 0; b < 4; ++b) {
      if ((k >> b) & 1) {
        s = _mm512_add_epi64(s, _mm512_slli_epi64(a.n[i], b));
      }
    }
    t[i] = s;
  }
  return Carry(t[0], t[1], t[2], t[3], t[4]);
}

// Normalize returns a mod p, below p, for limbs below 2^62. Two folds and
// carries leave limb 4 at most 2^48, and at 2^48 only with limbs 1..3 zero:
// a value below 2p, at least p exactly when bit 256 is set or all limbs are
// at p's; then p is subtracted once as + kR256 - 2^256.
inline Fe8 Normalize(const Fe8& a) {
  Fe8 t = Carry(a.n[0], a.n[1], a.n[2], a.n[3], a.n[4]);
  t = Carry(t.n[0], t.n[1], t.n[2], t.n[3], t.n[4]);
  const __m512i m52 = Splat(kMask52);
  __mmask8 top = _mm512_cmpneq_epi64_mask(_mm512_srli_epi64(t.n[4], 48),
                                          _mm512_setzero_si512());
  __mmask8 at_p = _mm512_cmpeq_epi64_mask(t.n[4], Splat(kP4)) &
                  _mm512_cmpeq_epi64_mask(t.n[3], m52) &
                  _mm512_cmpeq_epi64_mask(t.n[2], m52) &
                  _mm512_cmpeq_epi64_mask(t.n[1], m52) &
                  _mm512_cmpge_epu64_mask(t.n[0], Splat(kP0));
  const __mmask8 sub = top | at_p;
  t.n[0] = _mm512_mask_add_epi64(t.n[0], sub, t.n[0], Splat(kR256));
#pragma GCC unroll 10
  for (int i = 0; i < 4; ++i) {
    t.n[i + 1] = _mm512_add_epi64(t.n[i + 1], _mm512_srli_epi64(t.n[i], 52));
    t.n[i] = _mm512_and_si512(t.n[i], m52);
  }
  t.n[4] = _mm512_and_si512(t.n[4], Splat(kMask48));
  return t;
}

// Equal tells in which lanes the normalized a and b are the same.
inline __mmask8 Equal(const Fe8& a, const Fe8& b) {
  __mmask8 m = 0xFF;
#pragma GCC unroll 10
  for (int i = 0; i < 5; ++i) {
    m &= _mm512_cmpeq_epi64_mask(a.n[i], b.n[i]);
  }
  return m;
}

// IsZero tells in which lanes a = 0 mod p.
inline __mmask8 IsZero(const Fe8& a) { return Equal(Normalize(a), FeZero()); }

// Blend returns b in the lanes of m and a in the others.
inline Fe8 Blend(__mmask8 m, const Fe8& a, const Fe8& b) {
  Fe8 r;
#pragma GCC unroll 10
  for (int i = 0; i < 5; ++i) {
    r.n[i] = _mm512_mask_blend_epi64(m, a.n[i], b.n[i]);
  }
  return r;
}

// Inv returns a^(p - 2) = 1 / a mod p (0 where a = 0): p - 2 is 223 ones, a
// zero, 22 ones, 0000 1, 0 11, 0 1, built from runs of ones a^(2^k - 1).
inline Fe8 Inv(const Fe8& a) {
  const Fe8 x2 = Mul(Sqr(a), a);
  const Fe8 x3 = Mul(Sqr(x2), a);
  const Fe8 x6 = Mul(SqrN(x3, 3), x3);
  const Fe8 x9 = Mul(SqrN(x6, 3), x3);
  const Fe8 x11 = Mul(SqrN(x9, 2), x2);
  const Fe8 x22 = Mul(SqrN(x11, 11), x11);
  const Fe8 x44 = Mul(SqrN(x22, 22), x22);
  const Fe8 x88 = Mul(SqrN(x44, 44), x44);
  const Fe8 x176 = Mul(SqrN(x88, 88), x88);
  const Fe8 x220 = Mul(SqrN(x176, 44), x44);
  const Fe8 x223 = Mul(SqrN(x220, 3), x3);
  Fe8 t = Mul(SqrN(x223, 23), x22);
  t = Mul(SqrN(t, 5), a);
  t = Mul(SqrN(t, 3), x2);
  return Mul(SqrN(t, 2), a);
}

}  // namespace orvanta::signature::ecdsa::ifma

#endif  // ORVANTA_SIGNATURE_ECDSA_FIELD_AVX512IFMA_H_
