#include "signature/mldsa65/poly.h"

#include "signature/mldsa65/fips202.h"
#include "signature/mldsa65/kernels.h"
#include "signature/mldsa65/reduce.h"
#include "signature/mldsa65/rounding.h"

namespace orvanta::signature::mldsa65 {

void polyNtt(Poly* a) { kernels().ntt(a->coeffs); }

void polyInvnttToMont(Poly* a) { kernels().invnttToMont(a->coeffs); }

void polyPointwiseMontgomery(Poly* c, const Poly* a, const Poly* b) {
  kernels().pointwiseMontgomery(c->coeffs, a->coeffs, b->coeffs);
}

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
    a->coeffs[i] <<= kD;
  }
}

bool polyChknorm(const Poly* a, int32_t bound) {
  // Branch-free over the coefficients: the values are public in
  // verification, but a data-dependent exit would gain nothing here.
  int32_t bad = 0;
  for (int i = 0; i < kN; ++i) {
    const int32_t v = a->coeffs[i];
    const int32_t abs = v - ((v >> 31) & (2 * v));
    bad |= (bound - 1 - abs) >> 31;
  }
  return bad != 0;
}

namespace {

// Five blocks give 280 candidates: 256 coefficients with probability
// above 1 - 2^-100 or so; more blocks follow one at a time.
constexpr unsigned kUniformBlocks = 5;

}  // namespace

void polyUniform4x(Poly* a0, Poly* a1, Poly* a2, Poly* a3,
                   const uint8_t seed[kSeedBytes], const uint16_t nonce[4]) {
  uint8_t in[4][kSeedBytes + 2];
  for (unsigned j = 0; j < 4; ++j) {
    for (unsigned i = 0; i < kSeedBytes; ++i) {
      in[j][i] = seed[i];
    }
    in[j][kSeedBytes] = static_cast<uint8_t>(nonce[j]);
    in[j][kSeedBytes + 1] = static_cast<uint8_t>(nonce[j] >> 8);
  }
  const uint8_t* const ins[4] = {in[0], in[1], in[2], in[3]};
  Shake128x4 state(ins, sizeof(in[0]));

  alignas(32) uint8_t buf[4][kUniformBlocks * kShake128Rate];
  uint8_t* const outs[4] = {buf[0], buf[1], buf[2], buf[3]};
  state.SqueezeBlocks(outs, kUniformBlocks);

  Poly* const polys[4] = {a0, a1, a2, a3};
  const auto rej = kernels().rejUniform;
  unsigned ctr[4];
  for (unsigned j = 0; j < 4; ++j) {
    ctr[j] = rej(polys[j]->coeffs, kN, buf[j], sizeof(buf[j]));
  }
  while (ctr[0] < kN || ctr[1] < kN || ctr[2] < kN || ctr[3] < kN) {
    state.SqueezeBlocks(outs, 1);
    for (unsigned j = 0; j < 4; ++j) {
      ctr[j] +=
          rej(polys[j]->coeffs + ctr[j], kN - ctr[j], buf[j], kShake128Rate);
    }
  }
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
  unsigned pos = 8;

  for (int i = 0; i < kN; ++i) {
    c->coeffs[i] = 0;
  }
  for (int i = kN - kTau; i < kN; ++i) {
    unsigned j;
    do {
      if (pos >= sizeof(buf)) {
        h.Squeeze(buf, sizeof(buf));
        pos = 0;
      }
      j = buf[pos++];
    } while (j > static_cast<unsigned>(i));
    c->coeffs[i] = c->coeffs[j];
    c->coeffs[j] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
}

void polyUseHint(Poly* b, const Poly* a, const uint8_t h[kN]) {
  for (int i = 0; i < kN; ++i) {
    b->coeffs[i] = useHint(a->coeffs[i], h[i]);
  }
}

void polyt1Unpack(Poly* r, const uint8_t a[kPolyT1PackedBytes]) {
  for (int i = 0; i < kN / 4; ++i) {
    const uint8_t* p = a + 5 * i;
    int32_t* o = r->coeffs + 4 * i;
    o[0] = (p[0] | (static_cast<uint32_t>(p[1]) << 8)) & 0x3FF;
    o[1] = ((p[1] >> 2) | (static_cast<uint32_t>(p[2]) << 6)) & 0x3FF;
    o[2] = ((p[2] >> 4) | (static_cast<uint32_t>(p[3]) << 4)) & 0x3FF;
    o[3] = ((p[3] >> 6) | (static_cast<uint32_t>(p[4]) << 2)) & 0x3FF;
  }
}

void polyzUnpack(Poly* r, const uint8_t a[kPolyZPackedBytes]) {
  for (int i = 0; i < kN / 2; ++i) {
    const uint8_t* p = a + 5 * i;
    const uint32_t v0 = p[0] | (static_cast<uint32_t>(p[1]) << 8) |
                        (static_cast<uint32_t>(p[2] & 0x0F) << 16);
    const uint32_t v1 = (p[2] >> 4) | (static_cast<uint32_t>(p[3]) << 4) |
                        (static_cast<uint32_t>(p[4]) << 12);
    r->coeffs[2 * i] = kGamma1 - static_cast<int32_t>(v0);
    r->coeffs[2 * i + 1] = kGamma1 - static_cast<int32_t>(v1);
  }
}

void polyzPack(uint8_t r[kPolyZPackedBytes], const Poly* a) {
  for (int i = 0; i < kN / 2; ++i) {
    const uint32_t v0 = static_cast<uint32_t>(kGamma1 - a->coeffs[2 * i]);
    const uint32_t v1 = static_cast<uint32_t>(kGamma1 - a->coeffs[2 * i + 1]);
    uint8_t* p = r + 5 * i;
    p[0] = static_cast<uint8_t>(v0);
    p[1] = static_cast<uint8_t>(v0 >> 8);
    p[2] = static_cast<uint8_t>((v0 >> 16) | (v1 << 4));
    p[3] = static_cast<uint8_t>(v1 >> 4);
    p[4] = static_cast<uint8_t>(v1 >> 12);
  }
}

void polyw1Pack(uint8_t r[kPolyW1PackedBytes], const Poly* a) {
  for (int i = 0; i < kN / 2; ++i) {
    r[i] = static_cast<uint8_t>(a->coeffs[2 * i] | (a->coeffs[2 * i + 1] << 4));
  }
}

}  // namespace orvanta::signature::mldsa65
