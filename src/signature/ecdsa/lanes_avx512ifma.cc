// The 8-lane verifier's schedule: each lane's table of Q, the tables of G,
// the Strauss loop every lane follows, and the final check of x(R).

// GCC 12 takes the self-initialised _mm512_undefined_epi32() inside the
// unmasked AVX-512 intrinsics for an uninitialised read wherever they are
// inlined (fixed in GCC 13), and a push/pop around them does not reach the
// inlined copies; so this file, all intrinsics, goes without the warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <secp256k1.h>

#include <array>
#include <cstddef>

#include "signature/crypto_backend.h"
#include "signature/ecdsa/field_avx512ifma.h"
#include "signature/ecdsa/group_avx512ifma.h"
#include "signature/ecdsa/lanes.h"

namespace orvanta::signature::ecdsa::ifma {

namespace {

// Entries 0..16: j * Q at j; 0 repeats 1 (read for digit 0 and discarded).
constexpr int kQEntries = 17;
// Entries 0..128: j * G (or j * 2^128 G) at j; 0 repeats 1.
constexpr int kGEntries = 129;

// beta, the cube root of 1 mod p with lambda * (x, y) = (beta x, y), as
// limbs.
constexpr uint64_t kBeta[5] = {0x96c28719501ee, 0x7512f58995c13,
                               0xc3434e99cf049, 0x7106e64479ea, 0x7ae96a2b657c};

// GTable holds affine multiples of one base point, limb-major, so that one
// gather reads a limb of each lane's entry.
struct GTable {
  alignas(64) uint64_t x[5][kGEntries];
  alignas(64) uint64_t y[5][kGEntries];
};

// GTables returns the tables of G and of 2^128 G, made with libsecp256k1 on
// the first call (thread-safe) and only read afterwards.
const std::array<GTable, 2>& GTables() {
  static const std::array<GTable, 2>* tables = [] {
    auto* t = new std::array<GTable, 2>();
    const secp256k1_context* ctx = Secp256k1Context();
    for (int half = 0; half < 2; ++half) {
      for (int j = 1; j < kGEntries; ++j) {
        // j or j * 2^128, big-endian.
        std::array<uint8_t, 32> k{};
        k[half == 0 ? 31 : 15] = static_cast<uint8_t>(j);
        secp256k1_pubkey pub;
        std::array<uint8_t, 65> out;
        size_t len = out.size();
        if (!secp256k1_ec_pubkey_create(ctx, &pub, k.data()) ||
            !secp256k1_ec_pubkey_serialize(ctx, out.data(), &len, &pub,
                                           SECP256K1_EC_UNCOMPRESSED)) {
          // j * G for 0 < j < n cannot fail.
          __builtin_trap();
        }
        uint64_t x[5], y[5];
        FieldLimbs(out.data() + 1, x);
        FieldLimbs(out.data() + 33, y);
        for (int l = 0; l < 5; ++l) {
          (*t)[half].x[l][j] = x[l];
          (*t)[half].y[l][j] = y[l];
          if (j == 1) {
            (*t)[half].x[l][0] = x[l];
            (*t)[half].y[l][0] = y[l];
          }
        }
      }
    }
    return t;
  }();
  return *tables;
}

// QTable holds each lane's multiples of its own point.
struct QTable {
  Ge8 e[kQEntries];
};

Fe8 Load(const uint64_t limbs[5][kLanes]) {
  Fe8 a;
  for (int l = 0; l < 5; ++l) {
    a.n[l] = _mm512_loadu_si512(limbs[l]);
  }
  return a;
}

void Store(const Fe8& a, uint64_t limbs[5][kLanes]) {
  for (int l = 0; l < 5; ++l) {
    _mm512_storeu_si512(limbs[l], a.n[l]);
  }
}

// BuildQTables fills q with j * Q and lq with j * lambda Q, affine, for
// j = 1..16. The multiples are made Jacobian (one doubling, then additions
// of Q, none of them exceptional for a point of prime order n > 16) and
// made affine together: one inversion per lane of the product of their Z.
// Returns the lanes where that product is 0 (no such point exists; flagged
// rather than trusted).
__mmask8 BuildQTables(const Ge8& q, QTable& t, QTable& lt) {
  Gej8 j[kQEntries];
  j[1] = FromAffine(q);
  j[2] = Double(j[1]);
  for (int k = 3; k < kQEntries; ++k) {
    j[k] = AddAffine(j[k - 1], q);
  }
  // prefix[k] = Z_1 ... Z_k.
  Fe8 prefix[kQEntries];
  prefix[1] = j[1].z;
  for (int k = 2; k < kQEntries; ++k) {
    prefix[k] = Mul(prefix[k - 1], j[k].z);
  }
  const __mmask8 bad = IsZero(prefix[kQEntries - 1]);
  Fe8 inv = Inv(Blend(bad, prefix[kQEntries - 1], FeOne()));
  const Fe8 beta = FeConst(kBeta[0], kBeta[1], kBeta[2], kBeta[3], kBeta[4]);
  for (int k = kQEntries - 1; k >= 1; --k) {
    // inv = 1 / (Z_1 ... Z_k) here.
    const Fe8 zinv = k > 1 ? Mul(inv, prefix[k - 1]) : inv;
    if (k > 1) {
      inv = Mul(inv, j[k].z);
    }
    const Fe8 zinv2 = Sqr(zinv);
    t.e[k].x = Mul(j[k].x, zinv2);
    t.e[k].y = Mul(j[k].y, Mul(zinv2, zinv));
    lt.e[k].x = Mul(t.e[k].x, beta);
    lt.e[k].y = t.e[k].y;
  }
  t.e[0] = t.e[1];
  lt.e[0] = lt.e[1];
  return bad;
}

// Digits loads one window's eight signed digits.
__m512i Digits(const int16_t d[kLanes]) {
  return _mm512_cvtepi16_epi64(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(d)));
}

// SelectQ reads entry idx[lane] of each lane's own table.
Ge8 SelectQ(const QTable& t, __m512i idx) {
  constexpr int kEntryWords = sizeof(Ge8) / sizeof(uint64_t);
  static_assert(kEntryWords == 10 * kLanes);
  const __m512i lane = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  // idx * 80 + lane.
  const __m512i at = _mm512_add_epi64(
      _mm512_add_epi64(_mm512_slli_epi64(idx, 6), _mm512_slli_epi64(idx, 4)),
      lane);
  const auto* base = reinterpret_cast<const long long*>(&t.e[0]);
  Ge8 r;
  for (int l = 0; l < 5; ++l) {
    r.x.n[l] = _mm512_i64gather_epi64(at, base + l * kLanes, 8);
    r.y.n[l] = _mm512_i64gather_epi64(at, base + (5 + l) * kLanes, 8);
  }
  return r;
}

// SelectG reads entry idx[lane] of a table shared by the lanes.
Ge8 SelectG(const GTable& t, __m512i idx) {
  Ge8 r;
  for (int l = 0; l < 5; ++l) {
    r.x.n[l] = _mm512_i64gather_epi64(
        idx, reinterpret_cast<const long long*>(t.x[l]), 8);
    r.y.n[l] = _mm512_i64gather_epi64(
        idx, reinterpret_cast<const long long*>(t.y[l]), 8);
  }
  return r;
}

// Acc is the running sum; inf holds the lanes where it is still the
// starting infinity (no digit added yet).
struct Acc {
  Gej8 p;
  __mmask8 inf;
};

// AddDigit adds d * base to the sum, where e = |d| * base, read from the
// table: negated in the lanes where d < 0, taken as the sum itself where
// the sum is the starting infinity, and not added where d = 0.
void AddDigit(Acc& acc, __m512i d, Ge8 e) {
  const __mmask8 neg = _mm512_cmplt_epi64_mask(d, _mm512_setzero_si512());
  const __mmask8 nonzero = _mm512_cmpneq_epi64_mask(d, _mm512_setzero_si512());
  e.y = Blend(neg, e.y, Neg(e.y));
  const Gej8 sum = AddAffine(acc.p, e);
  acc.p = Blend(nonzero & ~acc.inf, acc.p, sum);
  acc.p = Blend(nonzero & acc.inf, acc.p, FromAffine(e));
  acc.inf &= ~nonzero;
}

}  // namespace

void VerifyLanes(const LaneBatch& in, LaneOutcome& out) {
  const std::array<GTable, 2>& g = GTables();
  QTable qt, lqt;
  const __mmask8 table_bad =
      BuildQTables(Ge8{Load(in.qx), Load(in.qy)}, qt, lqt);

  // Strauss: one doubling per bit from the top window down; at a multiple
  // of 5 the digits of k1 and k2, at a multiple of 8 those of a and b.
  constexpr int kTop = kQWindowBits * (kQWindows - 1);
  static_assert(kTop >= kGWindowBits * (kGWindows - 1));
  Acc acc{Gej8{FeZero(), FeOne(), FeZero()}, 0xFF};
  for (int bit = kTop; bit >= 0; --bit) {
    if (bit != kTop) {
      acc.p = Double(acc.p);
    }
    if (bit % kQWindowBits == 0) {
      const int w = bit / kQWindowBits;
      const __m512i d1 = Digits(in.k1[w]);
      AddDigit(acc, d1, SelectQ(qt, _mm512_abs_epi64(d1)));
      const __m512i d2 = Digits(in.k2[w]);
      AddDigit(acc, d2, SelectQ(lqt, _mm512_abs_epi64(d2)));
    }
    if (bit % kGWindowBits == 0) {
      const int w = bit / kGWindowBits;
      const __m512i da = Digits(in.a[w]);
      AddDigit(acc, da, SelectG(g[0], _mm512_abs_epi64(da)));
      const __m512i db = Digits(in.b[w]);
      AddDigit(acc, db, SelectG(g[1], _mm512_abs_epi64(db)));
    }
  }

  // SEC 1 4.1.4 step 7: x(R) mod n = r, that is x(R) = r or (where below
  // p) r + n; in Jacobian terms X = r Z^2 or X = (r + n) Z^2. A lane whose Z
  // is 0 met an exceptional case or ended at infinity: flagged, never
  // decided here.
  const __mmask8 flagged = acc.inf | IsZero(acc.p.z) | table_bad;
  const Fe8 zz = Sqr(acc.p.z);
  const Fe8 x = Normalize(acc.p.x);
  const __mmask8 valid = Equal(x, Normalize(Mul(Load(in.r), zz))) |
                         (Equal(x, Normalize(Mul(Load(in.rn), zz))) & in.rn_ok);
  out.flagged = flagged;
  out.valid = valid & ~flagged;
}

void BuildTables() { GTables(); }

void FieldOpForTesting(FieldOp op, const Fe8Limbs& a, const Fe8Limbs& b,
                       Fe8Limbs& out) {
  const Fe8 x = Load(a.n);
  const Fe8 y = Load(b.n);
  Fe8 r = x;
  switch (op) {
    case FieldOp::kMul:
      r = Mul(x, y);
      break;
    case FieldOp::kSqr:
      r = Sqr(x);
      break;
    case FieldOp::kAdd:
      r = Add(x, y);
      break;
    case FieldOp::kSub:
      r = Sub(x, y);
      break;
    case FieldOp::kNeg:
      r = Neg(x);
      break;
    case FieldOp::kNormalize:
      r = Normalize(x);
      break;
    case FieldOp::kInv:
      r = Inv(x);
      break;
  }
  Store(r, out.n);
}

}  // namespace orvanta::signature::ecdsa::ifma
