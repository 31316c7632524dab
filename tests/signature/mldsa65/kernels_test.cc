#include "signature/mldsa65/kernels.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "signature/mldsa65/backends.h"
#include "signature/mldsa65/params.h"
#include "signature/mldsa65/reference.h"
#include "signature/mldsa65/vectors.h"

// Every kernel of every backend against the references of reference.h, on
// zeros, single coefficients, the bounds of the contracts in kernels.h and
// random inputs; then each SIMD backend against the portable one.

namespace orvanta::signature::mldsa65 {
namespace {

namespace ref = orvanta::test::ref;
using orvanta::test::HexBytes;
using ref::Mod;
using ref::Poly;

constexpr int32_t kQ1 = 8380416;  // q - 1

struct alignas(32) AlignedPoly {
  int32_t c[256];
};

AlignedPoly Aligned(const Poly& p) {
  AlignedPoly a;
  std::memcpy(a.c, p.data(), sizeof a.c);
  return a;
}

Poly RandomPoly(std::mt19937_64& rng, int32_t lo, int32_t hi) {
  std::uniform_int_distribution<int32_t> d(lo, hi);
  Poly p;
  for (auto& c : p) {
    c = d(rng);
  }
  return p;
}

Poly Filled(int32_t v) {
  Poly p;
  p.fill(v);
  return p;
}

// ---- Keccak ----

struct HashCase {
  std::string name;
  size_t rate;
  uint8_t suffix;
  std::vector<uint8_t> msg;
  std::string want;  // hex of the first 32 bytes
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

// Known lanes of Keccak-f[1600] applied to the zero state once (lanes 0, 1
// and 24) and twice (lane 0).
void ExpectZeroStateLanes(const ref::Permutation& f) {
  uint64_t s[25] = {};
  f(s);
  EXPECT_EQ(s[0], 0xF1258F7940E1DDE7u);
  EXPECT_EQ(s[1], 0x84D5CCF933C0478Au);
  EXPECT_EQ(s[24], 0xEAF1FF7B5CECA249u);
  f(s);
  EXPECT_EQ(s[0], 0x2D5C954DF96ECB3Cu);
}

// The x4 permutation seen through one slot, the other three holding other
// data, so that a lane read from or written to the wrong slot shows.
ref::Permutation InSlot(const Kernels& k, int slot) {
  return [&k, slot](uint64_t s[25]) {
    alignas(32) uint64_t st[100];
    for (int i = 0; i < 100; ++i) {
      st[i] = 0x9E3779B97F4A7C15u * static_cast<uint64_t>(i + 1);
    }
    for (int i = 0; i < 25; ++i) {
      st[4 * i + slot] = s[i];
    }
    k.keccakF1600x4(st);
    for (int i = 0; i < 25; ++i) {
      s[i] = st[4 * i + slot];
    }
  };
}

using State4 = std::vector<uint64_t>;  // 100 lanes, interleaved

std::vector<uint64_t> Slot(const State4& s, int j) {
  std::vector<uint64_t> out(25);
  for (int i = 0; i < 25; ++i) {
    out[i] = s[4 * i + j];
  }
  return out;
}

// The x4 states the Keccak tests permute, each slot different from the
// others where that matters.
std::vector<std::pair<std::string, State4>> States() {
  std::vector<std::pair<std::string, State4>> out;
  out.push_back({"zeros", State4(100, 0)});
  out.push_back({"all ones", State4(100, ~uint64_t{0})});
  State4 bits(100, 0);
  for (int j = 0; j < 4; ++j) {
    // One set bit per slot, in lanes of different rows and columns.
    bits[4 * (6 * j + 1) + j] = uint64_t{1} << (63 - 17 * j);
  }
  out.push_back({"one bit per slot", bits});
  State4 mixed(100, 0);
  for (int i = 0; i < 25; ++i) {
    mixed[4 * i + 1] = ~uint64_t{0};
    mixed[4 * i + 2] = 0x0123456789ABCDEFu * static_cast<uint64_t>(i + 1);
    mixed[4 * i + 3] = uint64_t{1} << (i % 64);
  }
  out.push_back({"zeros, ones and patterns side by side", mixed});
  std::mt19937_64 rng(2024);
  for (int t = 0; t < 6; ++t) {
    State4 r(100);
    for (auto& v : r) {
      v = rng();
    }
    out.push_back({"random " + std::to_string(t), r});
  }
  return out;
}

// The reference itself gives the known answers, so that the kernels are
// compared with something that is right.
TEST(ReferenceTest, KeccakGivesKnownDigests) {
  for (const auto& c : HashCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ref::Sponge(ref::KeccakF, c.rate, c.suffix, c.msg, 32),
              HexBytes(c.want));
  }
  ExpectZeroStateLanes(ref::KeccakF);
}

// The reference NTT evaluates at 256 distinct roots of x^256 + 1, and its
// inverse undoes it.
TEST(ReferenceTest, NttIsEvaluationAtTheRootsOfXnPlus1) {
  std::set<int64_t> roots;
  for (int i = 0; i < 256; ++i) {
    const int64_t x = ref::NttRoot(i);
    ASSERT_EQ(ref::PowMod(x, 256), ref::kQ - 1) << "root " << i;
    roots.insert(x);
  }
  EXPECT_EQ(roots.size(), 256u);
  std::mt19937_64 rng(4);
  const Poly w = RandomPoly(rng, -kQ1, kQ1);
  const ref::Residues f = ref::Ntt(w);
  Poly fp;
  for (int i = 0; i < 256; ++i) {
    fp[i] = static_cast<int32_t>(f[i]);
  }
  const ref::Residues back = ref::InvNtt(fp);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(back[i], Mod(w[i])) << "index " << i;
  }
}

class KernelsTest : public orvanta::test::BackendTest {};

TEST_P(KernelsTest, KeccakGivesKnownDigests) {
  const Kernels& k = backend();
  for (const auto& c : HashCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ref::Sponge(k.keccakF1600, c.rate, c.suffix, c.msg, 32),
              HexBytes(c.want));
    for (int slot = 0; slot < 4; ++slot) {
      SCOPED_TRACE("x4 slot " + std::to_string(slot));
      EXPECT_EQ(ref::Sponge(InSlot(k, slot), c.rate, c.suffix, c.msg, 32),
                HexBytes(c.want));
    }
  }
  {
    SCOPED_TRACE("zero state");
    ExpectZeroStateLanes(k.keccakF1600);
    for (int slot = 0; slot < 4; ++slot) {
      SCOPED_TRACE("x4 slot " + std::to_string(slot));
      ExpectZeroStateLanes(InSlot(k, slot));
    }
  }
}

TEST_P(KernelsTest, KeccakMatchesBitReference) {
  const Kernels& k = backend();
  for (const auto& [name, in] : States()) {
    SCOPED_TRACE(name);
    State4 got = in;
    k.keccakF1600x4(got.data());
    std::vector<uint64_t> want[4];
    for (int j = 0; j < 4; ++j) {
      want[j] = Slot(in, j);
      ref::KeccakF(want[j].data());
      EXPECT_EQ(Slot(got, j), want[j]) << "x4 slot " << j;
      std::vector<uint64_t> single = Slot(in, j);
      k.keccakF1600(single.data());
      EXPECT_EQ(single, want[j]) << "single on slot " << j;
    }
    // Again on its own output: the rounds do not depend on starting from a
    // fresh state.
    k.keccakF1600x4(got.data());
    for (int j = 0; j < 4; ++j) {
      ref::KeccakF(want[j].data());
      EXPECT_EQ(Slot(got, j), want[j]) << "second pass, x4 slot " << j;
    }
  }
}

// ---- NTT ----

// The NTTs' inputs: zeros, one coefficient of each size at either end and
// in the middle, every coefficient at the bound |a_i| = q - 1, and random.
std::vector<std::pair<std::string, Poly>> NttInputs() {
  std::vector<std::pair<std::string, Poly>> in;
  in.push_back({"zeros", Poly{}});
  for (int pos : {0, 1, 7, 8, 128, 255}) {
    for (int32_t v : {1, -1, kQ1, -kQ1}) {
      Poly p{};
      p[pos] = v;
      in.push_back({std::to_string(v) + " at " + std::to_string(pos), p});
    }
  }
  in.push_back({"all q-1", Filled(kQ1)});
  in.push_back({"all -(q-1)", Filled(-kQ1)});
  Poly alt;
  for (int i = 0; i < 256; ++i) {
    alt[i] = i % 2 == 0 ? kQ1 : -kQ1;
  }
  in.push_back({"alternating +-(q-1)", alt});
  std::mt19937_64 rng(7);
  for (int i = 0; i < 8; ++i) {
    in.push_back({"random " + std::to_string(i), RandomPoly(rng, -kQ1, kQ1)});
  }
  return in;
}

TEST_P(KernelsTest, NttMatchesDefinitionWithinBound) {
  for (const auto& [name, in] : NttInputs()) {
    SCOPED_TRACE(name);
    AlignedPoly p = Aligned(in);
    backend().ntt(p.c);
    const ref::Residues want = ref::Ntt(in);
    for (int i = 0; i < 256; ++i) {
      ASSERT_LT(std::abs(int64_t{p.c[i]}), 16 * ref::kQ) << "index " << i;
      ASSERT_EQ(Mod(p.c[i]), want[i]) << "index " << i;
    }
  }
}

TEST_P(KernelsTest, InvNttToMontMatchesDefinitionWithinBound) {
  for (const auto& [name, in] : NttInputs()) {
    SCOPED_TRACE(name);
    AlignedPoly p = Aligned(in);
    backend().invnttToMont(p.c);
    const ref::Residues want = ref::InvNtt(in);
    for (int i = 0; i < 256; ++i) {
      ASSERT_LT(std::abs(int64_t{p.c[i]}), ref::kQ) << "index " << i;
      ASSERT_EQ(Mod(p.c[i]), want[i] * ref::kMont % ref::kQ) << "index " << i;
    }
  }
}

// invnttToMont(ntt(a)) and ntt(invnttToMont(a)) are both R a mod q. The
// forward output is reduced below q first, as the inverse's contract asks.
TEST_P(KernelsTest, NttAndInverseUndoEachOther) {
  for (const auto& [name, in] : NttInputs()) {
    SCOPED_TRACE(name);
    AlignedPoly there = Aligned(in);
    backend().ntt(there.c);
    for (auto& c : there.c) {
      c = static_cast<int32_t>(Mod(c));
    }
    backend().invnttToMont(there.c);
    AlignedPoly back = Aligned(in);
    backend().invnttToMont(back.c);
    backend().ntt(back.c);
    for (int i = 0; i < 256; ++i) {
      const int64_t want = Mod(in[i]) * ref::kMont % ref::kQ;
      ASSERT_EQ(Mod(there.c[i]), want) << "inverse of forward, index " << i;
      ASSERT_EQ(Mod(back.c[i]), want) << "forward of inverse, index " << i;
    }
  }
}

// ---- Pointwise products ----

int64_t MontProduct(int64_t a, int64_t b) {
  return Mod(a) * Mod(b) % ref::kQ * ref::kMontInv % ref::kQ;
}

TEST_P(KernelsTest, PointwiseMontgomery) {
  const Kernels& k = backend();
  // Pairs at the bound |a b| < 2^31 q, both signs, and small ones.
  const std::vector<std::pair<int32_t, int32_t>> edges = {
      {0, 0},           {1, 1},           {1, -1},          {kQ1, kQ1},
      {-kQ1, kQ1},      {-kQ1, -kQ1},     {INT32_MAX, kQ1}, {INT32_MAX, -kQ1},
      {INT32_MIN, kQ1}, {kQ1, INT32_MIN}, {INT32_MAX, 1},   {-INT32_MAX, -1},
      {16 * kQ1, kQ1},  {-16 * kQ1, kQ1},
  };
  std::mt19937_64 rng(5);
  Poly edge_a = RandomPoly(rng, -16 * kQ1, 16 * kQ1);
  Poly edge_b = RandomPoly(rng, -kQ1 / 2, kQ1 / 2);
  for (size_t i = 0; i < edges.size(); ++i) {
    edge_a[i] = edges[i].first;
    edge_b[i] = edges[i].second;
    // And the same at the far end, where a vector loop ends.
    edge_a[255 - i] = edges[i].second;
    edge_b[255 - i] = edges[i].first;
  }
  Poly single{};
  single[255] = kQ1;
  struct Case {
    std::string name;
    Poly a;
    Poly b;
  };
  const std::vector<Case> cases = {
      {"zeros", Poly{}, Poly{}},
      {"one coefficient", single, RandomPoly(rng, -16 * kQ1, 16 * kQ1)},
      {"edges", edge_a, edge_b},
      {"random, |a| < 2q and |b| < 16q", RandomPoly(rng, -2 * kQ1, 2 * kQ1),
       RandomPoly(rng, -16 * kQ1, 16 * kQ1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AlignedPoly a = Aligned(c.a);
    const AlignedPoly b = Aligned(c.b);
    AlignedPoly out;
    k.pointwiseMontgomery(out.c, a.c, b.c);
    for (int i = 0; i < 256; ++i) {
      ASSERT_LT(std::abs(int64_t{out.c[i]}), ref::kQ) << "index " << i;
      ASSERT_EQ(Mod(out.c[i]), MontProduct(a.c[i], b.c[i])) << "index " << i;
    }
    // The output may alias either input.
    AlignedPoly in_a = a;
    k.pointwiseMontgomery(in_a.c, in_a.c, b.c);
    EXPECT_EQ(0, std::memcmp(in_a.c, out.c, sizeof out.c)) << "c = a";
    AlignedPoly in_b = b;
    k.pointwiseMontgomery(in_b.c, a.c, in_b.c);
    EXPECT_EQ(0, std::memcmp(in_b.c, out.c, sizeof out.c)) << "c = b";
  }
}

// Checks pointwiseAccMontgomery over l pairs: residue and |c_i| < l q.
void ExpectAcc(const Kernels& k, const std::vector<AlignedPoly>& a,
               const std::vector<AlignedPoly>& b) {
  const auto l = static_cast<unsigned>(a.size());
  AlignedPoly c;
  k.pointwiseAccMontgomery(
      c.c, reinterpret_cast<const int32_t(*)[256]>(a.data()),
      reinterpret_cast<const int32_t(*)[256]>(b.data()), l);
  for (int i = 0; i < 256; ++i) {
    int64_t want = 0;
    for (unsigned j = 0; j < l; ++j) {
      want = (want + MontProduct(a[j].c[i], b[j].c[i])) % ref::kQ;
    }
    ASSERT_LT(std::abs(int64_t{c.c[i]}), int64_t{l} * ref::kQ) << i;
    ASSERT_EQ(Mod(c.c[i]), want) << "index " << i;
  }
}

enum class AccInput { kZeros, kOneCoefficient, kBound, kMixedSigns, kRandom };

// The l pairs of one accumulation: 0 <= a < q and |b| < 16q.
void MakeAccInputs(AccInput mode, unsigned l, std::vector<AlignedPoly>* a,
                   std::vector<AlignedPoly>* b) {
  a->assign(l, AlignedPoly{});
  b->assign(l, AlignedPoly{});
  std::mt19937_64 rng(l);
  std::uniform_int_distribution<int32_t> da(0, kQ1);
  std::uniform_int_distribution<int32_t> db(-(16 * kQ1 + 15), 16 * kQ1 + 15);
  const int32_t b_max = 16 * kQ1 + 15;  // 16q - 1
  for (unsigned j = 0; j < l; ++j) {
    for (int i = 0; i < 256; ++i) {
      switch (mode) {
        case AccInput::kZeros:
          break;
        case AccInput::kOneCoefficient:
          if (j == l - 1 && i == 255) {
            (*a)[j].c[i] = kQ1;
            (*b)[j].c[i] = -b_max;
          }
          break;
        case AccInput::kBound:
          // Every product at its largest, all of one sign per coefficient.
          (*a)[j].c[i] = kQ1;
          (*b)[j].c[i] = i % 2 == 0 ? b_max : -b_max;
          break;
        case AccInput::kMixedSigns:
          (*a)[j].c[i] = kQ1;
          (*b)[j].c[i] = (i + j) % 2 == 0 ? b_max : -b_max;
          break;
        case AccInput::kRandom:
          (*a)[j].c[i] = da(rng);
          (*b)[j].c[i] = db(rng);
          break;
      }
    }
  }
}

// l = 5 and 6 are the sizes verification uses. Past 16 products of the
// largest size the sum leaves the input range of one Montgomery reduction
// (2^31 q), so l = 17 and 40 check that the result stays right and below
// l q even then.
TEST_P(KernelsTest, PointwiseAccMontgomery) {
  const std::pair<AccInput, const char*> modes[] = {
      {AccInput::kZeros, "zeros"},
      {AccInput::kOneCoefficient, "one coefficient"},
      {AccInput::kBound, "all products at the bound"},
      {AccInput::kMixedSigns, "bound, signs mixed"},
      {AccInput::kRandom, "random"},
  };
  for (unsigned l : {1u, 5u, 6u, 16u, 17u, 40u}) {
    for (const auto& [mode, name] : modes) {
      SCOPED_TRACE("l " + std::to_string(l) + ", " + name);
      std::vector<AlignedPoly> a;
      std::vector<AlignedPoly> b;
      MakeAccInputs(mode, l, &a, &b);
      ExpectAcc(backend(), a, b);
    }
  }
}

// ---- Rejection sampling ----

std::vector<uint8_t> Candidates(const std::vector<uint32_t>& v) {
  std::vector<uint8_t> b;
  for (uint32_t t : v) {
    b.push_back(static_cast<uint8_t>(t));
    b.push_back(static_cast<uint8_t>(t >> 8));
    b.push_back(static_cast<uint8_t>(t >> 16));
  }
  return b;
}

// Around q: q - 1 and 0 are kept, q and 2^23 - 1 dropped, and the top bit
// of the third byte is masked off before the comparison, so 2^23 + 5 is 5,
// 2^23 + q - 1 is q - 1 and 2^24 - 1 is dropped.
TEST_P(KernelsTest, RejUniformKnownCandidates) {
  // Five rounds of the same eight, so that the vector steps see them.
  std::vector<uint32_t> candidates;
  std::vector<int32_t> kept;
  for (int round = 0; round < 5; ++round) {
    candidates.insert(candidates.end(), {kQ1, kQ1 + 1, 0, 0x7FFFFF, 0x800005,
                                         0xFFFFFF, 0x1234, 0xFFE000});
    kept.insert(kept.end(), {kQ1, 0, 5, 0x1234, kQ1});
  }
  const std::vector<uint8_t> buf = Candidates(candidates);
  for (unsigned len : {256u, 25u, 24u, 9u, 5u, 2u, 1u, 0u}) {
    SCOPED_TRACE("len " + std::to_string(len));
    std::vector<int32_t> out(len + 8, -7);
    const unsigned n = backend().rejUniform(out.data(), len, buf.data(),
                                            static_cast<unsigned>(buf.size()));
    const auto want = std::min<unsigned>(len, 25);
    ASSERT_EQ(n, want);
    EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + n),
              std::vector<int32_t>(kept.begin(), kept.begin() + want));
  }
  // Zero bytes are all kept.
  const std::vector<uint8_t> zeros(3 * 300, 0);
  std::vector<int32_t> out(256, -7);
  EXPECT_EQ(backend().rejUniform(out.data(), 256, zeros.data(), 3 * 300), 256u);
  EXPECT_EQ(out, std::vector<int32_t>(256, 0));
}

TEST_P(KernelsTest, RejUniformMatchesReference) {
  std::mt19937_64 rng(9);
  auto random_bytes = [&](size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& v : b) {
      v = static_cast<uint8_t>(rng());
    }
    return b;
  };
  std::vector<uint32_t> edges;
  const uint32_t pick[] = {kQ1,      kQ1 + 1,  0,     0x7FFFFF,
                           0x800005, 0xFFFFFF, 0x1234};
  for (int i = 0; i < 60; ++i) {
    edges.push_back(pick[(i * 5 + i / 7) % 7]);
  }
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> buffers = {
      {"edges around q", Candidates(edges)},
      {"all rejected", Candidates(std::vector<uint32_t>(40, kQ1 + 1))},
      {"zeros", std::vector<uint8_t>(120, 0)},
      {"one candidate", Candidates({kQ1})},
      {"five SHAKE128 blocks", random_bytes(840)},
      {"buflen not a multiple of 3", random_bytes(100)},
      {"buflen below one vector step", random_bytes(31)},
      {"fewer than 3 bytes", random_bytes(2)},
      {"empty", {}},
  };
  // Every len up to 40 meets each way a vector step can end near len.
  std::vector<unsigned> lens = {203, 256};
  for (unsigned len = 0; len <= 40; ++len) {
    lens.push_back(len);
  }
  for (const auto& [name, buf] : buffers) {
    for (unsigned len : lens) {
      SCOPED_TRACE(name + ", len " + std::to_string(len));
      std::vector<int32_t> got(len + 8, -7);
      std::vector<int32_t> want(len + 8, -7);
      const auto buflen = static_cast<unsigned>(buf.size());
      const unsigned n =
          backend().rejUniform(got.data(), len, buf.data(), buflen);
      const unsigned wn = ref::RejUniform(want.data(), len, buf.data(), buflen);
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

// ExpandA calls it again on fresh bytes with the rest of the output.
TEST_P(KernelsTest, RejUniformResumesWhereItStopped) {
  std::mt19937_64 rng(11);
  std::vector<uint8_t> buf(168 * 6);
  for (auto& v : buf) {
    v = static_cast<uint8_t>(rng());
  }
  int32_t want[256];
  ASSERT_EQ(ref::RejUniform(want, 256, buf.data(), 168 * 6), 256u);
  int32_t got[256];
  unsigned n = 0;
  for (unsigned block = 0; n < 256 && block < 6; ++block) {
    n += backend().rejUniform(got + n, 256 - n, buf.data() + 168 * block, 168);
  }
  ASSERT_EQ(n, 256u);
  EXPECT_EQ(0, std::memcmp(got, want, sizeof got));
}

// ---- Decoding of t1 and z ----

using Bytes = std::vector<uint8_t>;

// SameCoefficients compares the 256 coefficients at got with want.
::testing::AssertionResult SameCoefficients(const int32_t* got,
                                            const Poly& want) {
  for (int i = 0; i < 256; ++i) {
    if (got[i] != want[i]) {
      return ::testing::AssertionFailure()
             << "coefficient " << i << " is " << got[i] << ", want " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// OddCopy returns a buffer holding `bytes` from its second byte on: the t1
// and z of a key or signature need not lie at an aligned address.
Bytes OddCopy(const Bytes& bytes) {
  Bytes buf(bytes.size() + 1);
  std::memcpy(buf.data() + 1, bytes.data(), bytes.size());
  return buf;
}

// T1Decodes runs t1Unpack on `bytes` at an odd address.
::testing::AssertionResult T1Decodes(const Kernels& k, const Bytes& bytes,
                                     const Poly& want) {
  const Bytes buf = OddCopy(bytes);
  AlignedPoly got;
  std::fill(std::begin(got.c), std::end(got.c), -1);
  k.t1Unpack(got.c, buf.data() + 1);
  return SameCoefficients(got.c, want);
}

// Exceeds is the norm verdict: some |z_i| >= bound.
bool Exceeds(const Poly& z, int32_t bound) {
  return std::any_of(z.begin(), z.end(),
                     [bound](int32_t c) { return std::abs(c) >= bound; });
}

// ZDecodes runs zUnpackChknorm on `bytes` at an odd address, and checks
// the verdict and then every coefficient.
::testing::AssertionResult ZDecodes(const Kernels& k, const Bytes& bytes,
                                    int32_t bound, const Poly& want,
                                    bool want_bad) {
  const Bytes buf = OddCopy(bytes);
  AlignedPoly got;
  std::fill(std::begin(got.c), std::end(got.c), -1);
  const bool bad = k.zUnpackChknorm(got.c, buf.data() + 1, bound);
  if (bad != want_bad) {
    return ::testing::AssertionFailure()
           << "bound " << bound << ": verdict " << bad << ", want " << want_bad;
  }
  return SameCoefficients(got.c, want) << " (bound " << bound << ")";
}

// Byte strings of `size` bytes: zeros, ones, random and a ramp.
std::vector<std::pair<std::string, Bytes>> BytePatterns(size_t size) {
  std::vector<std::pair<std::string, Bytes>> out;
  out.push_back({"zeros", Bytes(size, 0)});
  out.push_back({"ones", Bytes(size, 0xFF)});
  uint32_t seed = 7;
  for (int t = 0; t < 20; ++t) {
    Bytes r(size);
    for (auto& b : r) {
      seed = seed * 1103515245 + 12345;
      b = static_cast<uint8_t>(seed >> 16);
    }
    out.push_back({"random " + std::to_string(t), r});
  }
  Bytes ramp(size);
  for (size_t i = 0; i < size; ++i) {
    ramp[i] = static_cast<uint8_t>(i);
  }
  out.push_back({"ramp", ramp});
  return out;
}

// The patterns, then every bit of the string set alone among zeros and
// cleared alone among ones: each bit must land in its own coefficient, at
// its own weight, and nowhere else.
std::vector<std::pair<std::string, Bytes>> DecodeInputs(size_t size) {
  std::vector<std::pair<std::string, Bytes>> out = BytePatterns(size);
  for (size_t bit = 0; bit < 8 * size; ++bit) {
    const auto one = static_cast<uint8_t>(1u << (bit % 8));
    Bytes set(size, 0);
    set[bit / 8] = one;
    out.push_back({"bit " + std::to_string(bit) + " alone", set});
    Bytes cleared(size, 0xFF);
    cleared[bit / 8] = static_cast<uint8_t>(~one);
    out.push_back({"bit " + std::to_string(bit) + " cleared", cleared});
  }
  return out;
}

// The norm bounds: both ends of the contract, 1 and gamma1 + 1, the one
// verification uses, gamma1 - beta, and their neighbours 2 and gamma1.
constexpr int32_t kNormBounds[] = {1, 2, kGamma1 - kBeta, kGamma1, kGamma1 + 1};

// The hand-worked values anchor the bit layout that the decoders are
// compared with, and the UseHint values the rounding at each corner.
TEST(ReferenceTest, DecodersAndUseHintGiveKnownValues) {
  Bytes t1(kPolyT1PackedBytes, 0);
  t1[0] = 0xFF;
  t1[1] = 0x07;    // bits 8 and 9 of coefficient 0, bit 0 of coefficient 1
  t1[319] = 0xC0;  // bits 8 and 9 of coefficient 255
  Poly want_t1{};
  want_t1[0] = 1023;
  want_t1[1] = 1;
  want_t1[255] = 768;
  EXPECT_EQ(ref::BitUnpackValues(t1.data(), 10), want_t1);
  EXPECT_EQ(ref::BitPackValues(want_t1, 10), t1);

  Bytes z(kPolyZPackedBytes, 0);
  z[0] = 0xFF;
  z[1] = 0xFF;
  z[2] = 0x8F;    // 2^20 - 1 in coefficient 0, bit 3 of coefficient 1
  z[639] = 0x80;  // bit 19 of coefficient 255
  Poly want_z = Filled(1 << 19);
  want_z[0] = -(1 << 19) + 1;
  want_z[1] = (1 << 19) - 8;
  want_z[255] = 0;
  EXPECT_EQ(ref::ZUnpack(z.data()), want_z);
  EXPECT_EQ(ref::ZPack(want_z), z);

  constexpr int32_t kG2 = 261888;  // (q - 1) / 32
  constexpr int32_t kA = 2 * kG2;
  struct Case {
    unsigned h;
    int32_t r;
    int32_t want;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1, 0, 15},
      {1, kG2, 1},
      {0, kG2 + 1, 1},
      {1, kG2 + 1, 0},
      {0, 8 * kA, 8},
      {1, 8 * kA, 7},
      {1, 15 * kA + kG2, 0},
      {0, kQ1 + 1 - kG2, 0},
      {1, kQ1 + 1 - kG2, 15},
      {0, kQ1, 0},
      {1, kQ1, 15},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ref::UseHint(c.h, c.r), c.want) << "h " << c.h << ", r " << c.r;
  }
}

TEST_P(KernelsTest, T1UnpackMatchesBitReference) {
  for (const auto& [name, bytes] : DecodeInputs(kPolyT1PackedBytes)) {
    ASSERT_TRUE(
        T1Decodes(backend(), bytes, ref::BitUnpackValues(bytes.data(), 10)))
        << name;
  }
}

TEST_P(KernelsTest, ZUnpackChknormMatchesBitReference) {
  for (const auto& [name, bytes] : DecodeInputs(kPolyZPackedBytes)) {
    const Poly want = ref::ZUnpack(bytes.data());
    for (const int32_t bound : kNormBounds) {
      ASSERT_TRUE(ZDecodes(backend(), bytes, bound, want, Exceeds(want, bound)))
          << name;
    }
  }
}

// One coefficient of size bound - 1 among zeros, at each place and of
// either sign, passes the bound and fails bound - 1; so does every
// coefficient at that size, signs alternating.
TEST_P(KernelsTest, ZUnpackChknormVerdictAtTheBound) {
  for (const int32_t bound : kNormBounds) {
    const int32_t edge = bound - 1;
    std::vector<std::pair<std::string, Poly>> cases;
    for (int place = 0; place < 256; ++place) {
      for (const int32_t z : {edge, -edge}) {
        if (z == -kGamma1) {
          continue;  // outside (-gamma1, gamma1]: no encoding
        }
        Poly p{};
        p[place] = z;
        cases.push_back(
            {std::to_string(z) + " at " + std::to_string(place), p});
      }
    }
    Poly alt;
    for (int i = 0; i < 256; ++i) {
      alt[i] = i % 2 == 0 || edge == kGamma1 ? edge : -edge;
    }
    cases.push_back({"every coefficient at size " + std::to_string(edge), alt});
    for (const auto& [name, z] : cases) {
      const Bytes bytes = ref::ZPack(z);
      ASSERT_TRUE(ZDecodes(backend(), bytes, bound, z, false)) << name;
      if (bound >= 2) {
        ASSERT_TRUE(ZDecodes(backend(), bytes, bound - 1, z, true)) << name;
      }
    }
  }
}

// ---- UseHint ----

using Hints = std::array<uint8_t, 256>;

// UseHintMatches runs useHint on a and h and compares each b_i with the
// definition.
::testing::AssertionResult UseHintMatches(const Kernels& k, const Poly& a,
                                          const Hints& h) {
  const AlignedPoly in = Aligned(a);
  AlignedPoly got;
  std::fill(std::begin(got.c), std::end(got.c), -1);
  k.useHint(got.c, in.c, h.data());
  Poly want;
  for (int i = 0; i < 256; ++i) {
    want[i] = ref::UseHint(h[i], a[i]);
  }
  return SameCoefficients(got.c, want);
}

Hints FilledHints(uint8_t v) {
  Hints h;
  h.fill(v);
  return h;
}

// Every a in [0, q), with all hints 0 and with all hints 1.
TEST_P(KernelsTest, UseHintMatchesDefinitionEverywhere) {
  Poly a;
  for (int32_t first = 0; first <= kQ1; first += 256) {
    for (int i = 0; i < 256; ++i) {
      a[i] = std::min(first + i, kQ1);
    }
    for (const uint8_t hint : {0, 1}) {
      ASSERT_TRUE(UseHintMatches(backend(), a, FilledHints(hint)))
          << "a from " << first << ", hint " << int{hint};
    }
  }
}

// The sweep above puts each value in one lane only; here the values where
// the rounding turns are put in every lane, alone and side by side, under
// hints all 0, all 1 and alternating. Then a single hint at each place,
// and mixed hints with the output written over the input.
TEST_P(KernelsTest, UseHintCornersInEveryLane) {
  constexpr int32_t kAlpha = 2 * kGamma2;
  const int32_t corners[] = {0,
                             1,
                             kGamma2 - 1,
                             kGamma2,
                             kGamma2 + 1,
                             kAlpha - 1,
                             kAlpha,
                             kAlpha + 1,
                             8 * kAlpha,
                             8 * kAlpha + kGamma2,
                             15 * kAlpha + kGamma2,
                             15 * kAlpha + kGamma2 + 1,
                             kQ1 + 1 - kGamma2,
                             kQ1 - 1,
                             kQ1};
  Hints alternating;
  for (int i = 0; i < 256; ++i) {
    alternating[i] = static_cast<uint8_t>(i % 2);
  }
  const std::pair<const char*, Hints> hints[] = {
      {"no hints", FilledHints(0)},
      {"all hints", FilledHints(1)},
      {"alternating hints", alternating},
  };
  Poly side_by_side;
  for (int i = 0; i < 256; ++i) {
    side_by_side[i] = corners[i % std::size(corners)];
  }
  for (const auto& [hname, h] : hints) {
    for (const int32_t c : corners) {
      ASSERT_TRUE(UseHintMatches(backend(), Filled(c), h))
          << "every a " << c << ", " << hname;
    }
    ASSERT_TRUE(UseHintMatches(backend(), side_by_side, h))
        << "corners side by side, " << hname;
  }
  for (int place = 0; place < 256; ++place) {
    Hints h{};
    h[place] = 1;
    ASSERT_TRUE(UseHintMatches(backend(), Poly{}, h))
        << "zeros, one hint at " << place;
  }
  Poly a;
  Hints h;
  for (int i = 0; i < 256; ++i) {
    a[i] = (i * 32749) % (kQ1 + 1);
    h[i] = static_cast<uint8_t>(i % 3 == 0);
  }
  AlignedPoly in_place = Aligned(a);
  backend().useHint(in_place.c, in_place.c, h.data());
  Poly want;
  for (int i = 0; i < 256; ++i) {
    want[i] = ref::UseHint(h[i], a[i]);
  }
  EXPECT_TRUE(SameCoefficients(in_place.c, want)) << "b = a";
}

// ---- Reads at the edges of the inputs ----

// GuardedPage maps one readable page between two that fault on any access,
// so that an input placed at either end of it shows a read past that end.
class GuardedPage {
 public:
  GuardedPage() : size_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* p =
        mmap(nullptr, 3 * size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      return;
    }
    base_ = static_cast<uint8_t*>(p);
    if (mprotect(base_ + size_, size_, PROT_READ | PROT_WRITE) != 0) {
      munmap(base_, 3 * size_);
      base_ = nullptr;
    }
  }
  ~GuardedPage() {
    if (base_ != nullptr) {
      munmap(base_, 3 * size_);
    }
  }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;

  bool ok() const { return base_ != nullptr; }
  // begin and end bound the readable page.
  uint8_t* begin() const { return base_ + size_; }
  uint8_t* end() const { return base_ + 2 * size_; }

 private:
  size_t size_;
  uint8_t* base_ = nullptr;
};

// Each input flush with the start and with the end of readable memory: a
// kernel that reads one byte outside its input ends the test with a fault.
TEST_P(KernelsTest, DecodersAndUseHintReadOnlyTheirInputs) {
  GuardedPage page;
  ASSERT_TRUE(page.ok());
  const Kernels& k = backend();
  std::mt19937_64 rng(17);
  Bytes z(kPolyZPackedBytes);
  Bytes t1(kPolyT1PackedBytes);
  for (auto& v : z) {
    v = static_cast<uint8_t>(rng());
  }
  for (auto& v : t1) {
    v = static_cast<uint8_t>(rng());
  }
  const Poly want_z = ref::ZUnpack(z.data());
  const Poly want_t1 = ref::BitUnpackValues(t1.data(), 10);
  for (const bool at_end : {false, true}) {
    SCOPED_TRACE(at_end ? "at the end of the page" : "at its start");
    AlignedPoly got;
    uint8_t* zp = at_end ? page.end() - z.size() : page.begin();
    std::memcpy(zp, z.data(), z.size());
    EXPECT_EQ(k.zUnpackChknorm(got.c, zp, kGamma1 - kBeta),
              Exceeds(want_z, kGamma1 - kBeta));
    EXPECT_TRUE(SameCoefficients(got.c, want_z)) << "z";
    uint8_t* tp = at_end ? page.end() - t1.size() : page.begin();
    std::memcpy(tp, t1.data(), t1.size());
    k.t1Unpack(got.c, tp);
    EXPECT_TRUE(SameCoefficients(got.c, want_t1)) << "t1";
  }
  // a and h at opposite ends, then the other way round.
  const Poly a = RandomPoly(rng, 0, kQ1);
  Hints h;
  for (auto& v : h) {
    v = static_cast<uint8_t>(rng() & 1);
  }
  Poly want;
  for (int i = 0; i < 256; ++i) {
    want[i] = ref::UseHint(h[i], a[i]);
  }
  for (const bool a_at_end : {false, true}) {
    SCOPED_TRACE(a_at_end ? "a at the end, h at the start"
                          : "a at the start, h at the end");
    auto* ap = reinterpret_cast<int32_t*>(
        a_at_end ? page.end() - sizeof(int32_t) * 256 : page.begin());
    uint8_t* hp = a_at_end ? page.begin() : page.end() - h.size();
    std::memcpy(ap, a.data(), sizeof(int32_t) * 256);
    std::memcpy(hp, h.data(), h.size());
    AlignedPoly got;
    k.useHint(got.c, ap, hp);
    EXPECT_TRUE(SameCoefficients(got.c, want));
  }
}

// ---- Agreement with the portable backend ----

// Same bytes from the Keccak, rejection, decoding and UseHint kernels (and
// the same norm verdicts), same residues mod q from the others, on inputs of
// the full contract ranges; run for each backend but the portable one.
class AgreementTest : public orvanta::test::BackendTest {};

TEST_P(AgreementTest, AgreesWithPortable) {
  const Kernels& k = backend();
  const Kernels& p = portableKernels();
  std::mt19937_64 rng(13);
  for (int t = 0; t < 8; ++t) {
    SCOPED_TRACE("round " + std::to_string(t));
    alignas(32) uint64_t s4[100];
    for (auto& v : s4) {
      v = rng();
    }
    alignas(32) uint64_t s4p[100];
    std::memcpy(s4p, s4, sizeof s4);
    k.keccakF1600x4(s4);
    p.keccakF1600x4(s4p);
    EXPECT_EQ(0, std::memcmp(s4, s4p, sizeof s4));
    k.keccakF1600(s4);
    p.keccakF1600(s4p);
    EXPECT_EQ(0, std::memcmp(s4, s4p, 25 * sizeof(uint64_t)));

    const Poly in = RandomPoly(rng, -kQ1, kQ1);
    for (auto f : {&Kernels::ntt, &Kernels::invnttToMont}) {
      AlignedPoly x = Aligned(in);
      AlignedPoly y = Aligned(in);
      (k.*f)(x.c);
      (p.*f)(y.c);
      for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(Mod(x.c[i]), Mod(y.c[i])) << "index " << i;
      }
    }

    std::vector<AlignedPoly> a(5);
    std::vector<AlignedPoly> b(5);
    for (int j = 0; j < 5; ++j) {
      a[j] = Aligned(RandomPoly(rng, 0, kQ1));
      b[j] = Aligned(RandomPoly(rng, -(16 * kQ1 + 15), 16 * kQ1 + 15));
    }
    AlignedPoly x;
    AlignedPoly y;
    k.pointwiseMontgomery(x.c, a[0].c, b[0].c);
    p.pointwiseMontgomery(y.c, a[0].c, b[0].c);
    for (int i = 0; i < 256; ++i) {
      ASSERT_EQ(Mod(x.c[i]), Mod(y.c[i])) << "index " << i;
    }
    const auto* pa = reinterpret_cast<const int32_t(*)[256]>(a.data());
    const auto* pb = reinterpret_cast<const int32_t(*)[256]>(b.data());
    k.pointwiseAccMontgomery(x.c, pa, pb, 5);
    p.pointwiseAccMontgomery(y.c, pa, pb, 5);
    for (int i = 0; i < 256; ++i) {
      ASSERT_EQ(Mod(x.c[i]), Mod(y.c[i])) << "index " << i;
    }

    uint8_t buf[840];
    for (auto& v : buf) {
      v = static_cast<uint8_t>(rng());
    }
    // A few candidates at q and above, so that some are rejected.
    for (int i = 0; i < 40; ++i) {
      const size_t at = 3 * (rng() % 280);
      buf[at + 1] = 0xFF;
      buf[at + 2] |= 0x7F;
    }
    int32_t ra[256];
    int32_t rb[256];
    const unsigned na = k.rejUniform(ra, 256, buf, sizeof buf);
    const unsigned nb = p.rejUniform(rb, 256, buf, sizeof buf);
    ASSERT_EQ(na, nb);
    EXPECT_EQ(0, std::memcmp(ra, rb, na * sizeof(int32_t)));

    const AlignedPoly w = Aligned(RandomPoly(rng, 0, kQ1));
    Hints h;
    for (auto& v : h) {
      v = static_cast<uint8_t>(rng() & 1);
    }
    k.useHint(x.c, w.c, h.data());
    p.useHint(y.c, w.c, h.data());
    EXPECT_EQ(0, std::memcmp(x.c, y.c, sizeof x.c)) << "useHint";
  }
  // The decoders on the byte patterns: each coefficient and, for z, each
  // verdict.
  for (const auto& [name, bytes] : BytePatterns(kPolyT1PackedBytes)) {
    AlignedPoly x;
    AlignedPoly y;
    k.t1Unpack(x.c, bytes.data());
    p.t1Unpack(y.c, bytes.data());
    EXPECT_EQ(0, std::memcmp(x.c, y.c, sizeof x.c)) << "t1, " << name;
  }
  for (const auto& [name, bytes] : BytePatterns(kPolyZPackedBytes)) {
    for (const int32_t bound : kNormBounds) {
      AlignedPoly x;
      AlignedPoly y;
      const bool bad_x = k.zUnpackChknorm(x.c, bytes.data(), bound);
      const bool bad_y = p.zUnpackChknorm(y.c, bytes.data(), bound);
      EXPECT_EQ(bad_x, bad_y) << "z, " << name << ", bound " << bound;
      EXPECT_EQ(0, std::memcmp(x.c, y.c, sizeof x.c))
          << "z, " << name << ", bound " << bound;
    }
  }
  // A chain of x4 permutations, as a long squeeze runs.
  alignas(32) uint64_t got[100];
  for (auto& v : got) {
    v = rng();
  }
  alignas(32) uint64_t port[100];
  std::memcpy(port, got, sizeof got);
  for (int i = 0; i < 200; ++i) {
    k.keccakF1600x4(got);
    p.keccakF1600x4(port);
    ASSERT_EQ(0, std::memcmp(got, port, sizeof got)) << "permutation " << i;
  }
}

ORVANTA_INSTANTIATE_BACKENDS(KernelsTest);

std::vector<orvanta::test::Backend> SimdBackends() {
  std::vector<orvanta::test::Backend> out;
  for (const auto& b : orvanta::test::AllBackends()) {
    if (b.name != "portable") {
      out.push_back(b);
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Backends, AgreementTest,
                         ::testing::ValuesIn(SimdBackends()),
                         orvanta::test::BackendName);

// Without a test's override, the table in use is the last backend of the
// list the CPU can run: AVX-512VL before AVX2 before portable.
TEST(KernelDispatchTest, UsesTheFastestBackendTheCpuHas) {
  std::string_view fastest;
  for (const auto& b : orvanta::test::AllBackends()) {
    if (b.get() != nullptr) {
      fastest = b.name;
    }
  }
  EXPECT_EQ(kernels().name, fastest);
}

}  // namespace
}  // namespace orvanta::signature::mldsa65
