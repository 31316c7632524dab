/*
 * Runs the AVX2 kernels on edge-case and seeded random inputs and compares the results with slow
 * scalar references defined here. The references come first, then the input generators, then the
 * tests, which share one fixture and are skipped when avx2Kernels() returns null. The arithmetic
 * kernels may return any representative within a stated bound, so their tests check that bound and
 * then compare residues mod q. The Keccak reference is itself held to known digests, so that a
 * later mismatch points at the kernel.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "signature/mldsa65/kernels.h"

namespace orvanta::signature::mldsa65 {
namespace {

constexpr int64_t kQ = 8380417;

// ---- Independent references, written from FIPS 202 and FIPS 204 ----

uint64_t RefRol(uint64_t v, int n) {
  // Reducing n lets RefKeccakF pass raw offsets as large as 300. The separate case for 0 avoids a
  // shift by 64, which is undefined for a 64-bit value.
  n %= 64;
  return n == 0 ? v : (v << n) | (v >> (64 - n));
}

// RefKeccakF follows FIPS 202 Section 3.3 step by step over A[x][y].
void RefKeccakF(uint64_t s[25]) {
  uint64_t a[5][5];
  for (int x = 0; x < 5; ++x) {
    for (int y = 0; y < 5; ++y) {
      a[x][y] = s[x + 5 * y];
    }
  }
  // rc(t) of Algorithm 5 as a bit string R.
  auto rc = [](int t) {
    if (t % 255 == 0) {
      return 1;
    }
    std::array<int, 9> r{1, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 1; i <= t % 255; ++i) {
      // The shift runs from the top down so that no bit is overwritten before it is copied. r[8]
      // then holds the outgoing bit, which is fed back into positions 0, 4, 5 and 6.
      for (int k = 8; k > 0; --k) {
        r[k] = r[k - 1];
      }
      r[0] = 0;
      r[0] ^= r[8];
      r[4] ^= r[8];
      r[5] ^= r[8];
      r[6] ^= r[8];
    }
    return r[0];
  };
  for (int ir = 0; ir < 24; ++ir) {
    uint64_t c[5];
    uint64_t d[5];
    for (int x = 0; x < 5; ++x) {
      c[x] = a[x][0] ^ a[x][1] ^ a[x][2] ^ a[x][3] ^ a[x][4];
    }
    for (int x = 0; x < 5; ++x) {
      d[x] = c[(x + 4) % 5] ^ RefRol(c[(x + 1) % 5], 1);
    }
    for (int x = 0; x < 5; ++x) {
      for (int y = 0; y < 5; ++y) {
        a[x][y] ^= d[x];
      }
    }
    uint64_t b[5][5];
    // The walk below starts at (1, 0) and visits the other 24 lanes but never (0, 0), so that lane
    // is copied here, unrotated.
    b[0][0] = a[0][0];
    int x = 1;
    int y = 0;
    for (int t = 0; t < 24; ++t) {
      // The offsets run 1, 3, 6 and so on; the last, at t = 23, is 300, which RefRol reduces to
      // 44.
      b[x][y] = RefRol(a[x][y], (t + 1) * (t + 2) / 2);
      // Both updates need the old x and y, so the old y is held in nx. The walk begins (1, 0), (0,
      // 2), (2, 1).
      const int nx = y;
      y = (2 * x + 3 * y) % 5;
      x = nx;
    }
    uint64_t p[5][5];
    for (int xx = 0; xx < 5; ++xx) {
      for (int yy = 0; yy < 5; ++yy) {
        p[xx][yy] = b[(xx + 3 * yy) % 5][xx];
      }
    }
    // Each lane reads two neighbours with the same yy, so the input has to stay intact in p while
    // a is written.
    for (int xx = 0; xx < 5; ++xx) {
      for (int yy = 0; yy < 5; ++yy) {
        a[xx][yy] = p[xx][yy] ^ (~p[(xx + 1) % 5][yy] & p[(xx + 2) % 5][yy]);
      }
    }
    // The seven bits of a round land at positions 0, 1, 3, 7, 15, 31 and 63. In round 0 only j = 0
    // yields a one, so the constant is 1.
    uint64_t round_constant = 0;
    for (int j = 0; j <= 6; ++j) {
      round_constant |= uint64_t(rc(j + 7 * ir)) << ((1 << j) - 1);
    }
    a[0][0] ^= round_constant;
  }
  for (int x = 0; x < 5; ++x) {
    for (int y = 0; y < 5; ++y) {
      s[x + 5 * y] = a[x][y];
    }
  }
}

// Square-and-multiply for a nonnegative base and exponent. Both factors stay below q < 2^23, so
// each product is below 2^46 and fits int64_t. An exponent of 0 returns 1.
int64_t PowMod(int64_t b, int64_t e) {
  int64_t r = 1;
  b %= kQ;
  while (e > 0) {
    if (e & 1) {
      r = r * b % kQ;
    }
    b = b * b % kQ;
    e >>= 1;
  }
  return r;
}

// The % operator keeps the sign of v, so q is added before the second reduction: -1 becomes q - 1,
// not -1.
int64_t Mod(int64_t v) { return ((v % kQ) + kQ) % kQ; }

// Moves bit i to bit 7 - i, so 1 becomes 128 and 6 becomes 96.
int Brv8(int k) {
  int r = 0;
  for (int i = 0; i < 8; ++i) {
    r |= ((k >> i) & 1) << (7 - i);
  }
  return r;
}

// NaiveNtt evaluates w at zeta^(2 BitRev8(i) + 1), the definition of
// FIPS 204 Section 2.5, in O(n^2); the result is in [0, q).
std::array<int64_t, 256> NaiveNtt(const std::array<int32_t, 256>& w) {
  std::array<int64_t, 256> out{};
  for (int i = 0; i < 256; ++i) {
    // Output 0 is the value at 1753^1 and output 1 the value at 1753^257, since Brv8(1) is 128.
    // This fixes the order in which the kernel must leave its coefficients.
    const int64_t x = PowMod(1753, 2 * Brv8(i) + 1);
    int64_t acc = 0;
    int64_t xp = 1;
    for (int j = 0; j < 256; ++j) {
      acc = (acc + Mod(w[j]) * xp) % kQ;
      xp = xp * x % kQ;
    }
    out[i] = acc;
  }
  return out;
}

// NaiveInvNtt is the inverse of NaiveNtt, in [0, q).
std::array<int64_t, 256> NaiveInvNtt(const std::array<int32_t, 256>& w) {
  std::array<int64_t, 256> out{};
  // q is prime, so the power q - 2 gives the inverse.
  const int64_t inv256 = PowMod(256, kQ - 2);
  for (int j = 0; j < 256; ++j) {
    int64_t acc = 0;
    for (int i = 0; i < 256; ++i) {
      const int64_t x = PowMod(1753, 2 * Brv8(i) + 1);
      // x is a 512th root of unity, so x^(512 - j) equals x^-j without a negative exponent; j = 0
      // gives x^512 = 1.
      acc = (acc + Mod(w[i]) * PowMod(x, 512 - j % 512)) % kQ;
    }
    out[j] = acc * inv256 % kQ;
  }
  return out;
}

// kR is 4193792 and kRInv, its inverse mod q, is 8265825. Expected values are scaled by kR where a
// kernel leaves a Montgomery factor in, and by kRInv where its reduction divides one out.
const int64_t kR = (int64_t{1} << 32) % kQ;
const int64_t kRInv = PowMod(kR, kQ - 2);

using Poly = std::array<int32_t, 256>;

// The alignment is that of a 256-bit vector. The size, 1024 bytes, is a multiple of 32, so
// consecutive elements have no gap between them; the cast in PointwiseAccMontgomery relies on
// this.
struct alignas(32) AlignedPoly {
  int32_t c[256];
};

Poly RandomPoly(std::mt19937_64& rng, int32_t bound) {
  std::uniform_int_distribution<int32_t> d(-(bound - 1), bound - 1);
  Poly p;
  for (auto& c : p) {
    c = d(rng);
  }
  return p;
}

// The inputs of the NTTs: zeros, single coefficients, the bounds of the
// contract and random polynomials with |a_i| < q.
std::vector<std::pair<std::string, Poly>> NttInputs() {
  std::vector<std::pair<std::string, Poly>> in;
  in.push_back({"zeros", Poly{}});
  // The positions cover both ends, the two sides of the first eight-coefficient boundary (7 and 8)
  // and the start of the upper half.
  for (int pos : {0, 1, 7, 8, 128, 255}) {
    Poly p{};
    p[pos] = 1;
    in.push_back({"one at " + std::to_string(pos), p});
    p[pos] = static_cast<int32_t>(-(kQ - 1));
    in.push_back({"-(q-1) at " + std::to_string(pos), p});
  }
  Poly hi;
  hi.fill(static_cast<int32_t>(kQ - 1));
  in.push_back({"all q-1", hi});
  Poly lo;
  lo.fill(static_cast<int32_t>(-(kQ - 1)));
  in.push_back({"all -(q-1)", lo});
  Poly alt;
  for (int i = 0; i < 256; ++i) {
    alt[i] = static_cast<int32_t>(i % 2 == 0 ? kQ - 1 : -(kQ - 1));
  }
  in.push_back({"alternating +-(q-1)", alt});
  std::mt19937_64 rng(7);
  for (int i = 0; i < 8; ++i) {
    in.push_back({"random " + std::to_string(i),
                  RandomPoly(rng, static_cast<int32_t>(kQ))});
  }
  return in;
}

// ---- Sponge over any permutation, for known answers ----

using Permutation = std::function<void(uint64_t[25])>;

std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

// Absorbs msg, pads it and squeezes outlen bytes, treating lanes as little-endian whatever the
// host. Any f that permutes 25 lanes in place will do, so the reference and the kernels go through
// the same code.
std::vector<uint8_t> Sponge(const Permutation& f, size_t rate, uint8_t suffix,
                            const std::vector<uint8_t>& msg, size_t outlen) {
  uint64_t s[25] = {};
  auto xor_byte = [&](size_t i, uint8_t v) {
    s[i / 8] ^= uint64_t{v} << (8 * (i % 8));
  };
  size_t pos = 0;
  for (uint8_t v : msg) {
    xor_byte(pos++, v);
    if (pos == rate) {
      f(s);
      pos = 0;
    }
  }
  // pos is below rate here, because a full block resets it to 0; a message that fills its last
  // block therefore gets a further block of padding alone. When pos is rate - 1, both XORs fall in
  // one byte, such as 0x1F ^ 0x80 = 0x9F.
  xor_byte(pos, suffix);
  xor_byte(rate - 1, 0x80);
  f(s);
  std::vector<uint8_t> out;
  while (out.size() < outlen) {
    for (size_t i = 0; i < rate && out.size() < outlen; ++i) {
      out.push_back(static_cast<uint8_t>(s[i / 8] >> (8 * (i % 8))));
    }
    // Permute only when more output is due, so 32 bytes at either rate need no further call.
    if (out.size() < outlen) {
      f(s);
    }
  }
  return out;
}

struct HashCase {
  std::string name;
  size_t rate;
  uint8_t suffix;
  std::vector<uint8_t> msg;
  std::string want;  // hex
};

std::vector<HashCase> HashCases() {
  std::vector<uint8_t> counting(200);
  for (int i = 0; i < 200; ++i) {
    counting[i] = static_cast<uint8_t>(i);
  }
  return {
      {"shake128 empty",
       168,
       0x1F,
       {},
       "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {"sha3-256 abc",
       136,
       0x06,
       {'a', 'b', 'c'},
       "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"shake256 of 200 bytes (two blocks)", 136, 0x1F, counting,
       "4ee1ca03272b05d3bfb1e1c79a967f823b9fc5e4bb3987b1ba9e9cb5afb07a5e"},
  };
}

// GTEST_SKIP in SetUp keeps the test body from running, so the bodies dereference k_ without a
// null check of their own.
class Avx2KernelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    k_ = avx2Kernels();
    if (k_ == nullptr) {
      GTEST_SKIP() << "this CPU lacks AVX2: the AVX2 kernels are not tested";
    }
  }
  const Kernels* k_ = nullptr;
};

TEST_F(Avx2KernelsTest, ReferenceKeccakGivesKnownDigests) {
  for (const auto& c : HashCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(Sponge(RefKeccakF, c.rate, c.suffix, c.msg, 32)), c.want);
  }
}

TEST_F(Avx2KernelsTest, KeccakGivesKnownDigests) {
  for (const auto& c : HashCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(Sponge(k_->keccakF1600, c.rate, c.suffix, c.msg, 32)),
              c.want);
    // Each slot of the x4 permutation, the other three holding other data.
    for (int slot = 0; slot < 4; ++slot) {
      SCOPED_TRACE("x4 slot " + std::to_string(slot));
      // Presents one slot of the x4 kernel as a single-state permutation for Sponge. Lane i of a
      // slot lives at st[4 * i + slot]. The filler is distinct and nonzero in each lane, so a lane
      // taken from a neighbouring slot would change the digest.
      Permutation in_slot = [&](uint64_t s[25]) {
        uint64_t st[100];
        for (int i = 0; i < 100; ++i) {
          st[i] = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
        }
        for (int i = 0; i < 25; ++i) {
          st[4 * i + slot] = s[i];
        }
        k_->keccakF1600x4(st);
        for (int i = 0; i < 25; ++i) {
          s[i] = st[4 * i + slot];
        }
      };
      EXPECT_EQ(Hex(Sponge(in_slot, c.rate, c.suffix, c.msg, 32)), c.want);
    }
  }
}

TEST_F(Avx2KernelsTest, KeccakMatchesReferenceOnEveryState) {
  std::mt19937_64 rng(1);
  for (int round = 0; round < 20; ++round) {
    uint64_t st[100];
    for (auto& v : st) {
      // The first round permutes four zero states.
      v = round == 0 ? 0 : rng();
    }
    uint64_t want[4][25];
    for (int j = 0; j < 4; ++j) {
      for (int i = 0; i < 25; ++i) {
        want[j][i] = st[4 * i + j];
      }
      RefKeccakF(want[j]);
    }
    uint64_t single[25];
    std::memcpy(single, want[0], sizeof single);
    // The input of slot 0 has to be taken before keccakF1600x4 permutes st in place.
    for (int i = 0; i < 25; ++i) {
      single[i] = st[4 * i];
    }
    k_->keccakF1600(single);
    k_->keccakF1600x4(st);
    for (int j = 0; j < 4; ++j) {
      for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(st[4 * i + j], want[j][i])
            << "round " << round << " state " << j << " lane " << i;
      }
    }
    for (int i = 0; i < 25; ++i) {
      ASSERT_EQ(single[i], want[0][i]) << "round " << round << " lane " << i;
    }
  }
}

TEST_F(Avx2KernelsTest, NttMatchesDefinitionWithinBound) {
  for (const auto& [name, in] : NttInputs()) {
    SCOPED_TRACE(name);
    AlignedPoly p;
    std::memcpy(p.c, in.data(), sizeof p.c);
    k_->ntt(p.c);
    const auto want = NaiveNtt(in);
    for (int i = 0; i < 256; ++i) {
      // The kernel need not reduce fully, so the size is checked on the raw value. It is widened
      // first, so that abs and 16 * kQ are both computed in 64 bits.
      ASSERT_LT(std::abs(int64_t{p.c[i]}), 16 * kQ) << "index " << i;
      ASSERT_EQ(Mod(p.c[i]), want[i]) << "index " << i;
    }
  }
}

TEST_F(Avx2KernelsTest, InvNttToMontMatchesDefinitionWithinBound) {
  for (const auto& [name, in] : NttInputs()) {
    SCOPED_TRACE(name);
    AlignedPoly p;
    std::memcpy(p.c, in.data(), sizeof p.c);
    k_->invnttToMont(p.c);
    const auto want = NaiveInvNtt(in);
    for (int i = 0; i < 256; ++i) {
      ASSERT_LT(std::abs(int64_t{p.c[i]}), kQ) << "index " << i;
      // The kernel's result carries an extra factor 2^32, so the plain inverse is multiplied by kR
      // before comparing.
      ASSERT_EQ(Mod(p.c[i]), want[i] * kR % kQ) << "index " << i;
    }
  }
}

TEST_F(Avx2KernelsTest, InvNttUndoesNtt) {
  // Reduce the NTT's output below q first, as the contract asks.
  std::mt19937_64 rng(3);
  for (int t = 0; t < 4; ++t) {
    const Poly in = RandomPoly(rng, static_cast<int32_t>(kQ));
    AlignedPoly p;
    std::memcpy(p.c, in.data(), sizeof p.c);
    k_->ntt(p.c);
    for (auto& c : p.c) {
      c = static_cast<int32_t>(Mod(c));
    }
    k_->invnttToMont(p.c);
    for (int i = 0; i < 256; ++i) {
      // The round trip does not return the input itself: a coefficient 1 comes back congruent to
      // 4193792, which is kR.
      ASSERT_EQ(Mod(p.c[i]), Mod(in[i]) * kR % kQ) << "index " << i;
    }
  }
}

TEST_F(Avx2KernelsTest, PointwiseMontgomery) {
  // Pairs at the bounds of |a * b| < 2^31 q, then random pairs.
  const int32_t q1 = static_cast<int32_t>(kQ - 1);
  const int32_t big = static_cast<int32_t>((int64_t{1} << 31) - 1);
  const std::vector<std::pair<int32_t, int32_t>> edges = {
      {0, 0},     {1, 1},          {q1, q1},         {-q1, q1},
      {-q1, -q1}, {big, q1 / 256}, {-big, q1 / 256}, {big, 1},
      {-big, -1}, {16 * q1, q1},   {-16 * q1, q1},   {1, -1},
  };
  AlignedPoly a;
  AlignedPoly b;
  AlignedPoly c;
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int32_t> d(-16 * q1, 16 * q1);
  for (int i = 0; i < 256; ++i) {
    if (i < static_cast<int>(edges.size())) {
      a.c[i] = edges[i].first;
      b.c[i] = edges[i].second;
    } else {
      a.c[i] = d(rng);
      // b is centred in [-4190208, 4190208]. With |a| at most 16(q - 1), |a * b| stays below 8q^2,
      // and as 8q < 2^26 this is well within 2^31 q.
      b.c[i] = static_cast<int32_t>(Mod(d(rng)) - kQ / 2);
    }
  }
  k_->pointwiseMontgomery(c.c, a.c, b.c);
  for (int i = 0; i < 256; ++i) {
    SCOPED_TRACE("index " + std::to_string(i));
    ASSERT_LT(std::abs(int64_t{c.c[i]}), kQ);
    // The kernel divides the product by 2^32 mod q, so the pair (1, 1) must give a value congruent
    // to 8265825.
    ASSERT_EQ(Mod(c.c[i]), Mod(Mod(a.c[i]) * Mod(b.c[i]) % kQ * kRInv));
  }
  // c may alias a.
  AlignedPoly a2 = a;
  // The comparison is byte for byte, so the in-place call must pick the same representatives, not
  // just the same residues.
  k_->pointwiseMontgomery(a2.c, a2.c, b.c);
  EXPECT_EQ(0, std::memcmp(a2.c, c.c, sizeof c.c));
}

TEST_F(Avx2KernelsTest, PointwiseAccMontgomery) {
  // l = 5 and 6 are the ML-DSA-65 sizes; the longer sums check that
  // nothing overflows on the way.
  const int32_t q1 = static_cast<int32_t>(kQ - 1);
  // With the extreme inputs, 16 products sum to 256(q - 1)^2, just under 2^31 q, and 17 products
  // exceed it. These two lengths thus sit on either side of the range that a single Montgomery
  // reduction accepts.
  for (unsigned l : {1u, 5u, 6u, 16u, 17u, 40u}) {
    for (int mode = 0; mode < 2; ++mode) {
      SCOPED_TRACE("l " + std::to_string(l) +
                   (mode == 0 ? " extremes" : " random"));
      std::vector<AlignedPoly> a(l);
      std::vector<AlignedPoly> b(l);
      std::mt19937_64 rng(l);
      std::uniform_int_distribution<int32_t> da(0, q1);
      std::uniform_int_distribution<int32_t> db(-16 * q1, 16 * q1);
      for (unsigned j = 0; j < l; ++j) {
        for (int i = 0; i < 256; ++i) {
          if (mode == 0) {
            a[j].c[i] = q1;
            // The sign depends on i and not on j, so the l products of a coefficient share one
            // sign and cannot cancel.
            b[j].c[i] = (i % 2 == 0 ? 16 : -16) * q1;
          } else {
            a[j].c[i] = da(rng);
            b[j].c[i] = db(rng);
          }
        }
      }
      AlignedPoly c;
      k_->pointwiseAccMontgomery(
          c.c, reinterpret_cast<const int32_t(*)[256]>(a.data()),
          reinterpret_cast<const int32_t(*)[256]>(b.data()), l);
      for (int i = 0; i < 256; ++i) {
        int64_t want = 0;
        for (unsigned j = 0; j < l; ++j) {
          want = (want + Mod(a[j].c[i]) * Mod(b[j].c[i])) % kQ;
        }
        // The permitted size grows with l, by q for each product summed.
        ASSERT_LT(std::abs(int64_t{c.c[i]}), int64_t{l} * kQ) << i;
        ASSERT_EQ(Mod(c.c[i]), want * kRInv % kQ) << "index " << i;
      }
    }
  }
}

// RefRejUniform is Algorithm 14's loop over a byte string.
unsigned RefRejUniform(int32_t* a, unsigned len, const uint8_t* buf,
                       unsigned buflen) {
  unsigned n = 0;
  // A trailing one or two bytes are never read: 100 bytes give 33 candidates and byte 99 is left
  // over.
  for (unsigned pos = 0; n < len && pos + 3 <= buflen; pos += 3) {
    const uint32_t t =
        (buf[pos] | (buf[pos + 1] << 8) | (uint32_t{buf[pos + 2]} << 16)) &
        0x7FFFFF;
    if (t < kQ) {
      a[n++] = static_cast<int32_t>(t);
    }
  }
  return n;
}

TEST_F(Avx2KernelsTest, RejUniformMatchesReference) {
  auto candidates = [](const std::vector<uint32_t>& v) {
    std::vector<uint8_t> b;
    for (uint32_t t : v) {
      // Low byte first, so 0x800005 becomes 05 00 80.
      b.push_back(static_cast<uint8_t>(t));
      b.push_back(static_cast<uint8_t>(t >> 8));
      b.push_back(static_cast<uint8_t>(t >> 16));
    }
    return b;
  };
  std::mt19937_64 rng(9);
  auto random_bytes = [&](size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& v : b) {
      v = static_cast<uint8_t>(rng());
    }
    return b;
  };
  // Around q: q-1 and 0 are kept, q and 2^23-1 dropped, and the top bit
  // of the third byte is masked off, so 2^23 + 5 is 5.
  std::vector<uint32_t> edges;
  for (int i = 0; i < 60; ++i) {
    const uint32_t pick[] = {static_cast<uint32_t>(kQ - 1),
                             static_cast<uint32_t>(kQ),
                             0,
                             0x7FFFFF,
                             0x800005,
                             0xFFFFFF,
                             0x1234};
    // 5 is coprime to 7, so each run of seven takes every value once, and i / 7 shifts the pattern
    // so that values meet different vector positions. 35 of the 60 candidates are kept, so the
    // lens up to 40 include both full outputs and exhausted input.
    edges.push_back(pick[(i * 5 + i / 7) % 7]);
  }
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> buffers = {
      {"edges around q", candidates(edges)},
      {"all rejected",
       candidates(std::vector<uint32_t>(40, static_cast<uint32_t>(kQ)))},
      {"five SHAKE128 blocks", random_bytes(840)},
      {"buflen not a multiple of 3", random_bytes(100)},
      {"buflen below one step", random_bytes(31)},
      {"fewer than 3 bytes", random_bytes(2)},
      {"empty", {}},
  };
  // Every len up to 40 meets each way a step can end near len.
  std::vector<unsigned> lens = {203, 256};
  for (unsigned len = 0; len <= 40; ++len) {
    lens.push_back(len);
  }
  for (const auto& [name, buf] : buffers) {
    for (unsigned len : lens) {
      SCOPED_TRACE(name + ", len " + std::to_string(len));
      // Accepted values are never negative, so -7 marks an untouched entry. The 8 extra entries
      // are room to catch a vector store that runs over len.
      std::vector<int32_t> got(len + 8, -7);
      std::vector<int32_t> want(len + 8, -7);
      const unsigned n = k_->rejUniform(got.data(), len, buf.data(),
                                        static_cast<unsigned>(buf.size()));
      const unsigned wn = RefRejUniform(want.data(), len, buf.data(),
                                        static_cast<unsigned>(buf.size()));
      ASSERT_EQ(n, wn);
      for (unsigned i = 0; i < n; ++i) {
        ASSERT_EQ(got[i], want[i]) << "index " << i;
      }
      // Nothing is written past len.
      for (unsigned i = len; i < len + 8; ++i) {
        ASSERT_EQ(got[i], -7) << "index " << i;
      }
    }
  }
}

TEST_F(Avx2KernelsTest, RejUniformResumesWhereItStopped) {
  // ExpandA calls it again on fresh bytes with the rest of the output.
  std::mt19937_64 rng(11);
  std::vector<uint8_t> buf(168 * 6);
  for (auto& v : buf) {
    v = static_cast<uint8_t>(rng());
  }
  int32_t want[256];
  const unsigned wn = RefRejUniform(want, 256, buf.data(), 168 * 6);
  ASSERT_EQ(wn, 256u);
  int32_t got[256];
  unsigned n = 0;
  unsigned block = 0;
  while (n < 256 && block < 6) {
    // A block of 168 bytes is 56 whole candidates, so none straddles two calls and the pieces must
    // equal one pass over the buffer. Four blocks yield at most 224 values, so a fifth call is
    // always needed, with a shortened len.
    n += k_->rejUniform(got + n, 256 - n, buf.data() + 168 * block, 168);
    ++block;
  }
  ASSERT_EQ(n, 256u);
  EXPECT_EQ(0, std::memcmp(got, want, sizeof got));
}

}  // namespace
}  // namespace orvanta::signature::mldsa65
