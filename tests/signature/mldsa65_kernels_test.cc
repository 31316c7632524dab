// The decoding and UseHint kernels of every backend this CPU has, against
// the portable ones (which the packing and rounding tests check against
// their definitions): each output coefficient and each norm verdict.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "signature/mldsa65/kernels.h"
#include "signature/mldsa65/params.h"

namespace orvanta::signature::mldsa65 {
namespace {

std::vector<const Kernels*> OtherBackends() {
  std::vector<const Kernels*> out;
  for (const Kernels* k : {avx2Kernels(), avx512Kernels()}) {
    if (k != nullptr) {
      out.push_back(k);
    }
  }
  return out;
}

// Byte patterns: zeros, ones, random, and a ramp.
std::vector<std::vector<uint8_t>> Patterns(size_t size) {
  std::vector<std::vector<uint8_t>> out = {std::vector<uint8_t>(size, 0),
                                           std::vector<uint8_t>(size, 0xFF)};
  uint32_t seed = 7;
  for (int t = 0; t < 20; ++t) {
    std::vector<uint8_t> r(size);
    for (auto& b : r) {
      seed = seed * 1103515245 + 12345;
      b = static_cast<uint8_t>(seed >> 16);
    }
    out.push_back(r);
  }
  std::vector<uint8_t> ramp(size);
  for (size_t i = 0; i < size; ++i) {
    ramp[i] = static_cast<uint8_t>(i);
  }
  out.push_back(ramp);
  return out;
}

TEST(UnpackKernelsTest, AgreeWithPortable) {
  const Kernels& p = portableKernels();
  const auto others = OtherBackends();
  if (others.empty()) {
    GTEST_SKIP() << "this CPU runs only the portable backend";
  }
  for (const Kernels* k : others) {
    SCOPED_TRACE(std::string(k->name));
    int n = 0;
    for (const auto& bytes : Patterns(kPolyT1PackedBytes)) {
      SCOPED_TRACE(n++);
      std::array<int32_t, kN> want{};
      std::array<int32_t, kN> got{};
      p.t1Unpack(want.data(), bytes.data());
      k->t1Unpack(got.data(), bytes.data());
      EXPECT_EQ(got, want);
    }
    for (auto bytes : Patterns(kPolyZPackedBytes)) {
      SCOPED_TRACE(n++);
      // Bounds from the norm check itself to the largest allowed, and a
      // single coefficient at the first and last place just over and just
      // under each: |z| = gamma1 - v.
      for (const int32_t bound : {1, kGamma1 - kBeta, kGamma1, kGamma1 + 1}) {
        for (int place : {-1, 0, 255}) {
          for (const int32_t sign : {1, -1}) {
            std::vector<uint8_t> b = bytes;
            if (place >= 0) {
              // Coefficient `place` to z = +-(bound - 1) (v = gamma1 - z),
              // all others to 0 (v = gamma1).
              const int32_t vp = kGamma1 - sign * (bound - 1);
              if (vp >= (1 << 20)) {
                continue;
              }
              std::vector<uint32_t> v(kN, kGamma1);
              v[place] = static_cast<uint32_t>(vp);
              for (int c = 0; c < kN; c += 2) {
                uint8_t* o = b.data() + 5 * (c / 2);
                o[0] = static_cast<uint8_t>(v[c]);
                o[1] = static_cast<uint8_t>(v[c] >> 8);
                o[2] = static_cast<uint8_t>(v[c] >> 16 | v[c + 1] << 4);
                o[3] = static_cast<uint8_t>(v[c + 1] >> 4);
                o[4] = static_cast<uint8_t>(v[c + 1] >> 12);
              }
            }
            for (const int32_t tweak : {0, 1}) {
              // tweak 1 moves the bound under the coefficient's size.
              const int32_t b2 = place >= 0 ? bound - tweak : bound;
              if (b2 < 1) {
                continue;
              }
              std::array<int32_t, kN> want{};
              std::array<int32_t, kN> got{};
              const bool wantBad = p.zUnpackChknorm(want.data(), b.data(), b2);
              const bool gotBad = k->zUnpackChknorm(got.data(), b.data(), b2);
              EXPECT_EQ(gotBad, wantBad) << bound << " " << place << " " << b2;
              EXPECT_EQ(got, want);
              if (place >= 0) {
                EXPECT_EQ(wantBad, tweak == 1) << bound << " " << place;
              }
            }
          }
        }
      }
    }
  }
}

// Every a in [0, q), with hint 0 and with hint 1.
TEST(UseHintKernelTest, AgreesWithPortableEverywhere) {
  const Kernels& p = portableKernels();
  const auto others = OtherBackends();
  if (others.empty()) {
    GTEST_SKIP() << "this CPU runs only the portable backend";
  }
  for (const Kernels* k : others) {
    SCOPED_TRACE(std::string(k->name));
    std::array<int32_t, kN> a{};
    std::array<int32_t, kN> want{};
    std::array<int32_t, kN> got{};
    for (int32_t first = 0; first < kQ; first += kN) {
      for (int i = 0; i < kN; ++i) {
        a[i] = first + i < kQ ? first + i : kQ - 1;
      }
      for (const uint8_t hint : {0, 1}) {
        std::array<uint8_t, kN> h;
        h.fill(hint);
        p.useHint(want.data(), a.data(), h.data());
        k->useHint(got.data(), a.data(), h.data());
        ASSERT_EQ(got, want) << first << " hint " << int{hint};
      }
    }
    // Mixed hints, in place.
    std::array<uint8_t, kN> h;
    for (int i = 0; i < kN; ++i) {
      a[i] = (i * 32749) % kQ;
      h[i] = static_cast<uint8_t>(i % 3 == 0);
    }
    p.useHint(want.data(), a.data(), h.data());
    got = a;
    k->useHint(got.data(), got.data(), h.data());
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace orvanta::signature::mldsa65
