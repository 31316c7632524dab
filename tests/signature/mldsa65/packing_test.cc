/*
 * Checks the public key and signature codecs against a bit-by-bit reader, and checks that accepted
 * signatures pack back to identical bytes. A signature is ctilde, then packed z, then a hint block
 * of kOmega index bytes followed by kK running totals. Random bytes serve for the first two parts,
 * but the hint block has to be built by hand because unpackSig refuses malformed ones. The
 * remaining tests probe the refusals: too many hints, z at the norm bound, and each way a hint
 * block can break its rules.
 */
#include "signature/mldsa65/packing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "signature/mldsa65/params.h"

namespace orvanta::signature::mldsa65 {
namespace {

// For ML-DSA-65 this is 48 + 5 * 640 = 3248, the first byte after the packed z.
constexpr size_t kHintOffset = kCTildeBytes + kL * kPolyZPackedBytes;

// Bits [bit, bit + n) of a little-endian bit string.
uint32_t Bits(const uint8_t* p, size_t bit, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    // Each bit is fetched on its own, so a field may straddle bytes. With bit = 10 and n = 10,
    // value bits 0 to 5 come from bits 2 to 7 of byte 1, and value bits 6 to 9 from the low half
    // of byte 2.
    v |= ((p[(bit + i) / 8] >> ((bit + i) % 8)) & 1u) << i;
  }
  return v;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) {
    b = static_cast<uint8_t>(rng());
  }
  return out;
}

TEST(PackingTest, UnpackPkMatchesBitReader) {
  const auto pk = RandomBytes(kPublicKeyBytes, 1);
  uint8_t rho[kSeedBytes];
  PolyVecK t1;
  unpackPk(rho, &t1, pk.data());
  EXPECT_EQ(std::memcmp(rho, pk.data(), kSeedBytes), 0);
  for (int r = 0; r < kK; ++r) {
    for (int i = 0; i < kN; ++i) {
      // Fields run on across polynomials without padding: t1[1][0] starts at bit 10 * 256 = 2560,
      // byte 320 after rho.
      ASSERT_EQ(static_cast<uint32_t>(t1.vec[r].coeffs[i]),
                Bits(pk.data() + kSeedBytes, 10 * (r * kN + i), 10))
          << "t1[" << r << "][" << i << "]";
    }
  }
}

// z as written: gamma1 minus a 20-bit value; packSig inverts it.
TEST(PackingTest, SignatureRoundTrip) {
  auto sig = RandomBytes(kSignatureBytes, 2);
  // A valid hint block: three hints in polynomial 1, one in 5.
  uint8_t* y = sig.data() + kHintOffset;
  // Index bytes beyond the last hint must be zero, so the random ones are cleared first.
  std::memset(y, 0, kOmega + kK);
  y[0] = 3;
  y[1] = 77;
  y[2] = 255;
  // Index 0 looks like padding, but the final total of 4 makes it a hint. It may follow 255
  // because it belongs to another polynomial.
  y[3] = 0;
  // Totals are cumulative: polynomial r owns the index bytes from counts[r - 1] up to counts[r].
  // Here polynomial 1 gets y[0] to y[2], polynomial 5 gets y[3], and the others are empty.
  const uint8_t counts[kK] = {0, 3, 3, 3, 3, 4};
  std::memcpy(y + kOmega, counts, kK);

  uint8_t ctilde[kCTildeBytes];
  PolyVecL z;
  Hints h;
  ASSERT_TRUE(unpackSig(ctilde, &z, &h, sig.data()));
  EXPECT_EQ(std::memcmp(ctilde, sig.data(), kCTildeBytes), 0);
  for (int s = 0; s < kL; ++s) {
    for (int i = 0; i < kN; ++i) {
      // A field of 0 gives gamma1 and a field of 2^20 - 1 gives -gamma1 + 1, so every 20-bit
      // pattern is a legal coefficient.
      const int32_t want =
          kGamma1 - static_cast<int32_t>(
                        Bits(sig.data() + kCTildeBytes, 20 * (s * kN + i), 20));
      ASSERT_EQ(z.vec[s].coeffs[i], want) << "z[" << s << "][" << i << "]";
    }
  }
  // The total rules out stray hints anywhere besides the four positions checked below.
  int ones = 0;
  for (int r = 0; r < kK; ++r) {
    for (int i = 0; i < kN; ++i) {
      ones += h.h[r][i];
    }
  }
  EXPECT_EQ(ones, 4);
  EXPECT_EQ(h.h[1][3], 1);
  EXPECT_EQ(h.h[1][77], 1);
  EXPECT_EQ(h.h[1][255], 1);
  EXPECT_EQ(h.h[5][0], 1);

  std::vector<uint8_t> again(kSignatureBytes);
  ASSERT_TRUE(packSig(again.data(), ctilde, &z, &h));
  EXPECT_EQ(again, sig);
}

TEST(PackingTest, PackSigRefusesTooManyHints) {
  uint8_t ctilde[kCTildeBytes] = {};
  PolyVecL z{};
  Hints h{};
  // The inclusive limit sets kOmega + 1 distinct positions, one more than the block can hold,
  // spread over all the polynomials.
  for (int i = 0; i <= kOmega; ++i) {
    h.h[i % kK][i] = 1;
  }
  uint8_t sig[kSignatureBytes];
  EXPECT_FALSE(packSig(sig, ctilde, &z, &h));
}

// The fused norm check: |z_i| < bound passes, |z_i| = bound fails, at the
// first and the last coefficient of z.
TEST(PackingTest, UnpackSigChknormBoundary) {
  const int32_t b = kGamma1 - kBeta;
  struct Case {
    int32_t value;
    bool want;
  };
  // The last two values are the ends of the encodable range, so they pack without loss and only
  // the norm check can refuse them.
  const Case cases[] = {
      {0, true},   {b - 1, true},    {-(b - 1), true},     {b, false},
      {-b, false}, {kGamma1, false}, {-kGamma1 + 1, false}};
  const uint8_t ctilde[kCTildeBytes] = {};
  const Hints noHints{};
  for (const Case& c : cases) {
    for (int s : {0, kL - 1}) {
      const int i = s == 0 ? 0 : kN - 1;
      SCOPED_TRACE("z[" + std::to_string(s) + "][" + std::to_string(i) +
                   "] = " + std::to_string(c.value));
      PolyVecL z{};
      // All other coefficients stay 0, so this one alone decides the verdict.
      z.vec[s].coeffs[i] = c.value;
      uint8_t sig[kSignatureBytes];
      ASSERT_TRUE(packSig(sig, ctilde, &z, &noHints));
      uint8_t gotCtilde[kCTildeBytes];
      PolyVecL got;
      Hints h;
      EXPECT_EQ(unpackSigChknorm(gotCtilde, &got, &h, sig, b), c.want);
      // unpackSig itself accepts every z.
      ASSERT_TRUE(unpackSig(gotCtilde, &got, &h, sig));
      EXPECT_EQ(got.vec[s].coeffs[i], c.value);
    }
  }
}

struct HintCase {
  std::string name;
  std::function<void(uint8_t* y)> edit;  // y: omega index bytes, k counts
  bool want;
};

// HintBitUnpack's checks @[FIPS204, Algorithm 21] on an otherwise zero
// signature (whose hint block is itself valid: no hints).
TEST(PackingTest, HintEncodings) {
  auto counts = [](uint8_t* y, std::vector<uint8_t> c) {
    // Copies kK bytes whatever the vector's size, so each caller must list kK totals.
    std::memcpy(y + kOmega, c.data(), kK);
  };
  const HintCase cases[] = {
      {"no hints", [](uint8_t*) {}, true},
      {"exactly omega hints",
       [&](uint8_t* y) {
         for (int i = 0; i < kOmega; ++i) {
           // Strictly rising, and the largest index, 54 * 4 = 216, still fits a byte.
           y[i] = static_cast<uint8_t>(i * 4);
         }
         counts(y, {kOmega, kOmega, kOmega, kOmega, kOmega, kOmega});
       },
       true},
      {"indices may fall between polynomials",
       [&](uint8_t* y) {
         // 200 belongs to polynomial 0 and 3 to polynomial 1. Indices must rise only within one
         // polynomial.
         y[0] = 200;
         y[1] = 3;
         counts(y, {1, 2, 2, 2, 2, 2});
       },
       true},
      {"count above omega",
       [&](uint8_t* y) {
         counts(y, {0, 0, 0, 0, 0, kOmega + 1});
       },
       false},
      {"first count above omega",
       [&](uint8_t* y) {
         counts(y, {kOmega + 1, 0, 0, 0, 0, 0});
       },
       false},
      {"counts falling",
       [&](uint8_t* y) {
         y[0] = 1;
         y[1] = 2;
         // A total falling from 2 to 1 would give polynomial 1 a negative number of hints.
         counts(y, {2, 1, 2, 2, 2, 2});
       },
       false},
      {"repeated index",
       [&](uint8_t* y) {
         y[0] = 5;
         y[1] = 5;
         // A repeat would set the same hint twice, giving one hint vector a second encoding.
         counts(y, {2, 2, 2, 2, 2, 2});
       },
       false},
      {"falling index",
       [&](uint8_t* y) {
         y[0] = 6;
         y[1] = 5;
         counts(y, {0, 0, 2, 2, 2, 2});
       },
       false},
      {"unused index byte set", [&](uint8_t* y) { y[kOmega - 1] = 1; }, false},
      {"byte after the last hint set",
       [&](uint8_t* y) {
         y[0] = 9;
         y[1] = 1;
         counts(y, {1, 1, 1, 1, 1, 1});
       },
       false},
  };
  for (const HintCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero z fields decode to gamma1, which unpackSig accepts since it applies no norm bound, so
    // the hint block alone decides the result.
    std::vector<uint8_t> sig(kSignatureBytes, 0);
    c.edit(sig.data() + kHintOffset);
    uint8_t ctilde[kCTildeBytes];
    PolyVecL z;
    Hints h;
    EXPECT_EQ(unpackSig(ctilde, &z, &h, sig.data()), c.want);
    if (c.want) {
      // What unpacks packs back to the same bytes.
      std::vector<uint8_t> again(kSignatureBytes);
      ASSERT_TRUE(packSig(again.data(), ctilde, &z, &h));
      EXPECT_EQ(again, sig);
    }
  }
}

}  // namespace
}  // namespace orvanta::signature::mldsa65
