/*
 * Implements the operations on single polynomials. Transforms, products, hint use and unpacking
 * are forwarded to the backend that kernels() returns; the remaining arithmetic and the packing
 * are plain loops here. Both uniform samplers take one path: SeedInputs builds the hash inputs,
 * Shake128x4 takes them in, and SampleUniform squeezes and rejects until each polynomial is full.
 * polyChallenge draws from a separate SHAKE256 sponge.
 */
#include "signature/mldsa65/poly.h"

#include <cstring>

#include "signature/mldsa65/fips202.h"
#include "signature/mldsa65/kernels.h"
#include "signature/mldsa65/reduce.h"

namespace orvanta::signature::mldsa65 {

void polyNtt(Poly* a) { kernels().ntt(a->coeffs); }

void polyInvnttToMont(Poly* a) { kernels().invnttToMont(a->coeffs); }

void polyPointwiseMontgomery(Poly* c, const Poly* a, const Poly* b) {
  kernels().pointwiseMontgomery(c->coeffs, a->coeffs, b->coeffs);
}

// c may be the same object as a or b, since each index is read before it is written.
void polySub(Poly* c, const Poly* a, const Poly* b) {
  for (int i = 0; i < kN; ++i) {
    c->coeffs[i] = a->coeffs[i] - b->coeffs[i];
  }
}

void polyReduce(Poly* a) {
  for (int i = 0; i < kN; ++i) {
    a->coeffs[i] = reduce32(a->coeffs[i]);
  }
}

void polyShiftl(Poly* a) {
  for (int i = 0; i < kN; ++i) {
    // The largest input gives 1023 * 8192 = 8380416 = q - 1, so the result already meets the input
    // bound of polyNtt without a reduction.
    a->coeffs[i] <<= kD;
  }
}

namespace {

// Five blocks give 280 candidates: 256 coefficients with probability
// above 1 - 2^-100 or so; more blocks follow one at a time.
constexpr unsigned kUniformBlocks = 5;

}  // namespace

namespace {

// SeedInputs writes seed ‖ nonce_j, nonce low byte first, for j < count.
void SeedInputs(uint8_t in[][kSeedBytes + 2], unsigned count,
                const uint8_t seed[kSeedBytes], const uint16_t* nonce) {
  for (unsigned j = 0; j < count; ++j) {
    std::memcpy(in[j], seed, kSeedBytes);
    in[j][kSeedBytes] = static_cast<uint8_t>(nonce[j]);
    in[j][kSeedBytes + 1] = static_cast<uint8_t>(nonce[j] >> 8);
  }
}

// SampleUniform runs RejNTTPoly for the first `count` instances of state
// into polys.
void SampleUniform(Poly* const polys[], unsigned count, Shake128x4* state) {
  alignas(32) uint8_t buf[4][kUniformBlocks * kShake128Rate];
  // Four outputs are passed even when count is 3; the fourth row is then never read.
  uint8_t* const outs[4] = {buf[0], buf[1], buf[2], buf[3]};
  state->SqueezeBlocks(outs, kUniformBlocks);

  const auto rej = kernels().rejUniform;
  unsigned ctr[4];
  bool done = true;
  for (unsigned j = 0; j < count; ++j) {
    ctr[j] = rej(polys[j]->coeffs, kN, buf[j], sizeof(buf[j]));
    done = done && ctr[j] == kN;
  }
  while (!done) {
    state->SqueezeBlocks(outs, 1);
    done = true;
    for (unsigned j = 0; j < count; ++j) {
      // The rate of 168 bytes is a multiple of the 3-byte candidate, so no candidate straddles two
      // squeezes and each refill starts at the front of buf. A finished polynomial has kN - ctr[j]
      // = 0 and asks for nothing more while the others catch up.
      ctr[j] +=
          rej(polys[j]->coeffs + ctr[j], kN - ctr[j], buf[j], kShake128Rate);
      done = done && ctr[j] == kN;
    }
  }
}

}  // namespace

void polyUniform4x(Poly* a0, Poly* a1, Poly* a2, Poly* a3,
                   const uint8_t seed[kSeedBytes], const uint16_t nonce[4]) {
  uint8_t in[4][kSeedBytes + 2];
  SeedInputs(in, 4, seed, nonce);
  const uint8_t* const ins[4] = {in[0], in[1], in[2], in[3]};
  Shake128x4 state(ins, sizeof(in[0]));
  Poly* const polys[4] = {a0, a1, a2, a3};
  SampleUniform(polys, 4, &state);
}

size_t polyUniform3x(Poly* a0, Poly* a1, Poly* a2,
                     const uint8_t seed[kSeedBytes], const uint16_t nonce[3],
                     Sponge* side, const uint8_t* sideIn, size_t sideBlocks) {
  uint8_t in[3][kSeedBytes + 2];
  SeedInputs(in, 3, seed, nonce);
  const uint8_t* const ins[3] = {in[0], in[1], in[2]};
  // Only the first squeeze is sure to happen, so the side absorbs no more
  // blocks than it has and is handed back within it.
  const size_t blocks =
      sideBlocks < kUniformBlocks ? sideBlocks : kUniformBlocks;
  Shake128x4 state(ins, sizeof(in[0]), side, sideIn, blocks);
  Poly* const polys[3] = {a0, a1, a2};
  SampleUniform(polys, 3, &state);
  // The caller must absorb the rest itself: with sideBlocks = 8 this returns 5 and three blocks
  // remain.
  return blocks;
}

void polyChallenge(Poly* c, const uint8_t ctilde[kCTildeBytes]) {
  Sponge h(kShake256Rate);
  h.Absorb(ctilde, kCTildeBytes);
  uint8_t buf[kShake256Rate];
  h.Squeeze(buf, sizeof(buf));

  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) {
    signs |= static_cast<uint64_t>(buf[i]) << (8 * i);
  }
  // The first 8 bytes were spent on the sign bits, of which the loop below uses 49; positions
  // start after them.
  unsigned pos = 8;

  for (int i = 0; i < kN; ++i) {
    c->coeffs[i] = 0;
  }
  // i runs from 207 to 255, one step per non-zero coefficient.
  for (int i = kN - kTau; i < kN; ++i) {
    unsigned j;
    do {
      if (pos >= sizeof(buf)) {
        h.Squeeze(buf, sizeof(buf));
        pos = 0;
      }
      j = buf[pos++];
    } while (j > static_cast<unsigned>(i));
    // c[i] is still 0 here, so moving c[j] up before overwriting it loses no earlier entry and
    // adds exactly one non-zero coefficient, also when j equals i. A sign bit of 1 gives -1.
    c->coeffs[i] = c->coeffs[j];
    c->coeffs[j] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
}

void polyUseHint(Poly* b, const Poly* a, const uint8_t h[kN]) {
  kernels().useHint(b->coeffs, a->coeffs, h);
}

void polyt1Unpack(Poly* r, const uint8_t a[kPolyT1PackedBytes]) {
  kernels().t1Unpack(r->coeffs, a);
}

bool polyzUnpackChknorm(Poly* r, const uint8_t a[kPolyZPackedBytes],
                        int32_t bound) {
  return kernels().zUnpackChknorm(r->coeffs, a, bound);
}

void polyzPack(uint8_t r[kPolyZPackedBytes], const Poly* a) {
  for (int i = 0; i < kN / 2; ++i) {
    // The subtraction maps gamma1 to 0 and -gamma1 + 1 to 2^20 - 1, so each value is non-negative
    // and fits in 20 bits.
    const uint32_t v0 = static_cast<uint32_t>(kGamma1 - a->coeffs[2 * i]);
    const uint32_t v1 = static_cast<uint32_t>(kGamma1 - a->coeffs[2 * i + 1]);
    uint8_t* p = r + 5 * i;
    p[0] = static_cast<uint8_t>(v0);
    p[1] = static_cast<uint8_t>(v0 >> 8);
    // The middle byte is shared: the top 4 bits of v0 go low and the bottom 4 bits of v1 go high.
    // Coefficients 0 and gamma1 - 1 give v0 = 0x80000 and v1 = 1, so this byte is 0x18 and the
    // other four are 0.
    p[2] = static_cast<uint8_t>((v0 >> 16) | (v1 << 4));
    p[3] = static_cast<uint8_t>(v1 >> 4);
    p[4] = static_cast<uint8_t>(v1 >> 12);
  }
}

void polyw1Pack(uint8_t r[kPolyW1PackedBytes], const Poly* a) {
  for (int i = 0; i < kN / 2; ++i) {
    // The even coefficient takes the low nibble: 3 and 10 pack to 0xA3. An even coefficient above
    // 15 would spill into its neighbour's bits.
    r[i] = static_cast<uint8_t>(a->coeffs[2 * i] | (a->coeffs[2 * i + 1] << 4));
  }
}

}  // namespace orvanta::signature::mldsa65
