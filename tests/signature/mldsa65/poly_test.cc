/*
 * Checks matrix expansion, challenge sampling and w1 packing. Expansion is first compared entry by
 * entry with a plain rejection sampler; the variant that also absorbs a hash is then compared with
 * that expansion and with a one-shot SHAKE256. The expansion and challenge tests run once per
 * backend, while the packing test runs once.
 */
#include "signature/mldsa65/poly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signature/mldsa65/backends.h"
#include "signature/mldsa65/fips202.h"
#include "signature/mldsa65/polyvec.h"
#include "signature/mldsa65/reference.h"

namespace orvanta::signature::mldsa65 {
namespace {

// RejNTTPoly @[FIPS204, Algorithm 30] from one long SHAKE128 output.
Poly NaiveRejNttPoly(const uint8_t rho[kSeedBytes], uint16_t nonce) {
  uint8_t in[kSeedBytes + 2];
  std::copy(rho, rho + kSeedBytes, in);
  // The nonce goes in low byte first. The caller passes r << 8 | s, so entry A[2][3] appends the
  // bytes 3, 2: column before row.
  in[kSeedBytes] = static_cast<uint8_t>(nonce);
  in[kSeedBytes + 1] = static_cast<uint8_t>(nonce >> 8);
  // Room for 2000 candidates. Each is kept with probability q / 2^23, about 0.999, so 256
  // coefficients are found with a wide margin.
  std::vector<uint8_t> stream(3 * 2000);
  shake128(stream.data(), stream.size(), in, sizeof(in));
  Poly p{};
  const unsigned n =
      orvanta::test::ref::RejUniform(p.coeffs, kN, stream.data(), 3 * 2000);
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(n, static_cast<unsigned>(kN));
  return p;
}

class PolyTest : public orvanta::test::BackendTest {};

TEST_P(PolyTest, MatrixExpandMatchesRejNttPoly) {
  uint8_t rho[kSeedBytes];
  for (unsigned i = 0; i < kSeedBytes; ++i) {
    rho[i] = static_cast<uint8_t>(0x5A ^ i);
  }
  PolyVecL mat[kK];
  polyvecMatrixExpand(mat, rho);
  for (int r = 0; r < kK; ++r) {
    for (int s = 0; s < kL; ++s) {
      SCOPED_TRACE("A[" + std::to_string(r) + "][" + std::to_string(s) + "]");
      const Poly want = NaiveRejNttPoly(rho, static_cast<uint16_t>(r << 8 | s));
      // The coefficients are copied into vectors so that elements are compared, not array
      // addresses.
      ASSERT_EQ(
          std::vector<int32_t>(mat[r].vec[s].coeffs, mat[r].vec[s].coeffs + kN),
          std::vector<int32_t>(want.coeffs, want.coeffs + kN));
    }
  }
}

// ExpandA with a SHAKE256 hash in its spare slots: the same matrix, and the
// hash, finished by the caller, equals SHAKE256 over the whole input.
TEST_P(PolyTest, MatrixExpandAbsorbingKeepsMatrixAndHash) {
  uint8_t rho[kSeedBytes];
  for (unsigned i = 0; i < kSeedBytes; ++i) {
    rho[i] = static_cast<uint8_t>(7 * i);
  }
  PolyVecL want[kK];
  polyvecMatrixExpand(want, rho);
  std::vector<uint8_t> in(kPublicKeyBytes);
  for (size_t i = 0; i < in.size(); ++i) {
    // Mixing in the high byte keeps the pattern from repeating every 256 bytes, so misplaced
    // blocks change the hash.
    in[i] = static_cast<uint8_t>(i ^ (i >> 8));
  }
  // The key size, fewer blocks than spare slots, under one block, nothing.
  for (size_t len : {kPublicKeyBytes, size_t{3 * kShake256Rate + 5},
                     size_t{kShake256Rate - 1}, size_t{0}}) {
    SCOPED_TRACE("len " + std::to_string(len));
    PolyVecL mat[kK];
    Sponge side(kShake256Rate);
    const size_t done =
        polyvecMatrixExpandAbsorbing(mat, rho, &side, in.data(), len);
    // Only whole blocks are absorbed, at most 10. With a 136-byte rate, the 1952-byte key gives 10
    // blocks (1360 bytes), 413 bytes give 3 (408), and the last two lengths give none.
    EXPECT_EQ(done, std::min<size_t>(len / kShake256Rate, 10) * kShake256Rate);
    for (int r = 0; r < kK; ++r) {
      for (int s = 0; s < kL; ++s) {
        ASSERT_EQ(std::vector<int32_t>(mat[r].vec[s].coeffs,
                                       mat[r].vec[s].coeffs + kN),
                  std::vector<int32_t>(want[r].vec[s].coeffs,
                                       want[r].vec[s].coeffs + kN))
            << "A[" << r << "][" << s << "]";
      }
    }
    // The side sponge must be left unpadded by the expansion, so that the tail can still be added
    // before squeezing.
    side.Absorb(in.data() + done, len - done);
    uint8_t got[kTrBytes];
    side.Squeeze(got, sizeof(got));
    uint8_t hash[kTrBytes];
    shake256(hash, sizeof(hash), in.data(), len);
    EXPECT_EQ(std::vector<uint8_t>(got, got + kTrBytes),
              std::vector<uint8_t>(hash, hash + kTrBytes));
  }
}

TEST_P(PolyTest, ChallengeHasTauSignedOnes) {
  for (uint8_t fill : {0x00, 0x01, 0xFF}) {
    uint8_t ctilde[kCTildeBytes];
    std::fill(ctilde, ctilde + kCTildeBytes, fill);
    Poly c;
    polyChallenge(&c, ctilde);
    int ones = 0;
    for (int i = 0; i < kN; ++i) {
      ASSERT_LE(std::abs(c.coeffs[i]), 1);
      ones += c.coeffs[i] != 0;
    }
    EXPECT_EQ(ones, kTau) << int{fill};
  }
}

TEST(PolyW1PackTest, FourBitsEach) {
  Poly w{};
  for (int i = 0; i < kN; ++i) {
    w.coeffs[i] = i % 16;
  }
  uint8_t out[kPolyW1PackedBytes];
  polyw1Pack(out, &w);
  for (int i = 0; i < kN / 2; ++i) {
    // The even coefficient takes the low nibble: byte 0 is 0 | 1 << 4 = 0x10, and byte 7 is 14 |
    // 15 << 4 = 0xFE.
    ASSERT_EQ(out[i], ((2 * i) % 16) | (((2 * i + 1) % 16) << 4)) << i;
  }
}

ORVANTA_INSTANTIATE_BACKENDS(PolyTest);

}  // namespace
}  // namespace orvanta::signature::mldsa65
