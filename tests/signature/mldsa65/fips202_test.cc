/*
 * Checks the SHAKE functions, Sponge and Shake128x4 against fixed known outputs and against one
 * another. The known answers anchor the one-shot functions, which then serve as the reference for
 * the four-lane code, while Sponge fed in pieces is compared with Sponge fed at once. A failure
 * among the known answers therefore puts the lane comparisons in doubt too. Each test runs once
 * per backend, after BackendTest has switched the kernels.
 */
#include "signature/mldsa65/fips202.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signature/mldsa65/backends.h"
#include "signature/mldsa65/vectors.h"

namespace orvanta::signature::mldsa65 {
namespace {

using orvanta::test::HexBytes;

class Fips202Test : public orvanta::test::BackendTest {};

struct ShakeCase {
  std::string name;
  bool is256;
  std::vector<uint8_t> in;
  std::string want;  // hex of the first bytes of output
};

// Known answers from FIPS 202 implementations independent of ours.
TEST_P(Fips202Test, ShakeKnownAnswers) {
  // 200 bytes exceed both rates, 168 for SHAKE128 and 136 for SHAKE256, so these cases absorb more
  // than one block; the empty inputs exercise padding alone.
  const std::vector<uint8_t> a3(200, 0xA3);
  const ShakeCase cases[] = {
      {"shake128 empty",
       false,
       {},
       "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {"shake256 empty",
       true,
       {},
       "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
       "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"},
      {"shake128 200 x a3", false, a3,
       "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037"},
      {"shake256 200 x a3", true, a3,
       "cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> want = HexBytes(c.want);
    // The expected string sets how much is squeezed: 64 hex digits ask for 32 bytes, 128 for 64.
    std::vector<uint8_t> got(want.size());
    if (c.is256) {
      shake256(got.data(), got.size(), c.in.data(), c.in.size());
    } else {
      shake128(got.data(), got.size(), c.in.data(), c.in.size());
    }
    EXPECT_EQ(got, want);
  }
}

// Output bytes 268..299 of SHAKE256 over 768 bytes: a long absorb crossing
// block boundaries and a squeeze of more than two blocks.
TEST_P(Fips202Test, ShakeLongInputAndOutput) {
  // 768 bytes are five full 136-byte blocks and 88 bytes more.
  std::vector<uint8_t> in;
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 256; ++i) {
      in.push_back(static_cast<uint8_t>(i));
    }
  }
  uint8_t out[300];
  shake256(out, sizeof(out), in.data(), in.size());
  // The second output block ends at byte 271, so this window holds its last 4 bytes and the first
  // 28 of the third block.
  EXPECT_EQ(std::vector<uint8_t>(out + 268, out + 300),
            HexBytes("c068159a1ca7f3667f2e0729df9f4b19"
                     "e0f2bb2035a07d8b5db20bcbade3ac92"));
}

// Absorbing and squeezing in uneven pieces gives the one-shot result.
TEST_P(Fips202Test, SpongeIncremental) {
  std::vector<uint8_t> in(1000);
  for (size_t i = 0; i < in.size(); ++i) {
    // The pattern repeats every 256 bytes, which is not a multiple of either rate, so neighbouring
    // blocks differ and a lost or swapped block changes the output.
    in[i] = static_cast<uint8_t>(i * 31 + 7);
  }
  for (unsigned rate : {kShake128Rate, kShake256Rate}) {
    // 135, 136 and 137 lie just below, on and just above the SHAKE256 rate, 168 is the SHAKE128
    // rate, and 500 spans several blocks at once.
    for (size_t piece : {1u, 7u, 135u, 136u, 137u, 168u, 500u}) {
      SCOPED_TRACE("rate " + std::to_string(rate) + " piece " +
                   std::to_string(piece));
      Sponge one(rate);
      one.Absorb(in.data(), in.size());
      uint8_t want[400];
      one.Squeeze(want, sizeof(want));

      Sponge inc(rate);
      for (size_t off = 0; off < in.size(); off += piece) {
        // The minimum clips the last piece: with pieces of 137, seven cover 959 bytes and the
        // eighth takes the remaining 41.
        inc.Absorb(in.data() + off, std::min(piece, in.size() - off));
      }
      uint8_t got[400];
      for (size_t off = 0; off < sizeof(got); off += piece) {
        inc.Squeeze(got + off, std::min(piece, sizeof(got) - off));
      }
      EXPECT_EQ(std::vector<uint8_t>(got, got + sizeof(got)),
                std::vector<uint8_t>(want, want + sizeof(want)));
    }
  }
}

// Four SHAKE128 lanes equal four separate SHAKE128 runs.
TEST_P(Fips202Test, Shake128x4MatchesSingle) {
  uint8_t in[4][34];
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 34; ++i) {
      // Lane j holds the values from 40 * j to 40 * j + 33. These ranges do not overlap, so output
      // from a mixed-up lane cannot pass for the right one.
      in[j][i] = static_cast<uint8_t>(i + 40 * j);
    }
  }
  const uint8_t* const ins[4] = {in[0], in[1], in[2], in[3]};
  Shake128x4 x4(ins, 34);
  uint8_t out[4][3 * kShake128Rate];
  uint8_t* const outs[4] = {out[0], out[1], out[2], out[3]};
  x4.SqueezeBlocks(outs, 2);
  // The second call writes directly behind the first two blocks. Comparing all three with a single
  // run shows that the lanes keep their state between calls.
  uint8_t* const tails[4] = {
      out[0] + 2 * kShake128Rate, out[1] + 2 * kShake128Rate,
      out[2] + 2 * kShake128Rate, out[3] + 2 * kShake128Rate};
  x4.SqueezeBlocks(tails, 1);
  for (int j = 0; j < 4; ++j) {
    uint8_t want[3 * kShake128Rate];
    shake128(want, sizeof(want), in[j], 34);
    EXPECT_EQ(std::vector<uint8_t>(out[j], out[j] + sizeof(want)),
              std::vector<uint8_t>(want, want + sizeof(want)))
        << "lane " << j;
  }
}

// Three SHAKE128 lanes with a SHAKE256 Sponge absorbing in the fourth slot:
// each gives what it computes alone, also when the Sponge had absorbed a
// block before and its blocks span several SqueezeBlocks calls.
TEST_P(Fips202Test, Shake128x4SideSlotMatchesSponge) {
  uint8_t in[3][34];
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 34; ++i) {
      in[j][i] = static_cast<uint8_t>(3 * i + 50 * j);
    }
  }
  // With a rate of 136 this is 973 bytes: one block absorbed beforehand, four through the side
  // slot, and 293 left for the end.
  std::vector<uint8_t> msg(7 * kShake256Rate + 21);
  for (size_t i = 0; i < msg.size(); ++i) {
    msg[i] = static_cast<uint8_t>(i * 13 + 1);
  }
  uint8_t want256[64];
  shake256(want256, sizeof(want256), msg.data(), msg.size());

  constexpr size_t kSideBlocks = 4;
  constexpr size_t kBlocks = 6;
  // The first call is shorter than the four side blocks, equal to them or longer. With 6 the
  // second call asks for zero blocks, and its pointers stand just past each row.
  for (size_t firstCall : {1u, 3u, 4u, 6u}) {
    SCOPED_TRACE("first call squeezes " + std::to_string(firstCall));
    // Declared before x4, which receives its address, so it is destroyed after x4.
    Sponge side(kShake256Rate);
    side.Absorb(msg.data(), kShake256Rate);
    const uint8_t* const ins[3] = {in[0], in[1], in[2]};
    Shake128x4 x4(ins, 34, &side, msg.data() + kShake256Rate, kSideBlocks);
    uint8_t out[3][kBlocks * kShake128Rate];
    // The fourth slot absorbs for side and yields no output, hence the null pointer.
    uint8_t* const head[4] = {out[0], out[1], out[2], nullptr};
    x4.SqueezeBlocks(head, firstCall);
    uint8_t* const tail[4] = {out[0] + firstCall * kShake128Rate,
                              out[1] + firstCall * kShake128Rate,
                              out[2] + firstCall * kShake128Rate, nullptr};
    x4.SqueezeBlocks(tail, kBlocks - firstCall);

    for (int j = 0; j < 3; ++j) {
      uint8_t want[kBlocks * kShake128Rate];
      shake128(want, sizeof(want), in[j], 34);
      EXPECT_EQ(std::vector<uint8_t>(out[j], out[j] + sizeof(want)),
                std::vector<uint8_t>(want, want + sizeof(want)))
          << "lane " << j;
    }
    // Five blocks, 680 bytes, are in by now. The rest goes through plain Absorb, so the final
    // digest matches only if the side slot left the Sponge in the state that absorbing those
    // blocks alone would give.
    const size_t done = (1 + kSideBlocks) * kShake256Rate;
    side.Absorb(msg.data() + done, msg.size() - done);
    uint8_t got256[64];
    side.Squeeze(got256, sizeof(got256));
    EXPECT_EQ(std::vector<uint8_t>(got256, got256 + 64),
              std::vector<uint8_t>(want256, want256 + 64));
  }
}

// GoogleTest runs TEST_P bodies only for an instantiated suite; this supplies the backends as
// parameters.
ORVANTA_INSTANTIATE_BACKENDS(Fips202Test);

}  // namespace
}  // namespace orvanta::signature::mldsa65
