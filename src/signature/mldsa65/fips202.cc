/*
 * Computes SHAKE128 and SHAKE256 over the Keccak-f[1600] permutation, for one message or for
 * several in step. A Sponge XORs input into its state, permutes at each full block, pads once,
 * then reads output from the same state. Shake128x4 instead starts from single padded blocks and
 * hands out whole blocks; its fourth slot can absorb blocks for a separate Sponge meanwhile. Both
 * take their permutation from kernels(), and the portable versions here need no vector
 * instructions.
 */
#include "signature/mldsa65/fips202.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "signature/mldsa65/keccak_steps.h"
#include "signature/mldsa65/kernels.h"

namespace orvanta::signature::mldsa65 {

namespace {

// kPiDestination[i] is the lane that pi moves lane i to: the inverse of
// kKeccakSteps.piSource, so that rho and pi read the state in order.
constexpr auto kPiDestination = [] {
  std::array<int, 25> d{};
  for (int i = 0; i < 25; ++i) {
    d[kKeccakSteps.piSource[i]] = i;
  }
  return d;
}();

inline uint64_t Rotl(uint64_t v, int n) {
  // A rotation by 0 needs its own case, since v >> 64 is undefined; rho leaves lane 0 unrotated.
  return n == 0 ? v : (v << n) | (v >> (64 - n));
}

inline uint64_t Load64(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
  }
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v |= static_cast<uint64_t>(p[i]) << (8 * i);
  }
  return v;
}

inline void Store64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof(v));
    return;
  }
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// State bytes count from the low end of each lane on any host: byte 10 is lane 1, bits 16 to 23.
inline uint8_t LaneByte(const uint64_t* lanes, unsigned i) {
  return static_cast<uint8_t>(lanes[i / 8] >> (8 * (i % 8)));
}

inline void XorByte(uint64_t* lanes, unsigned i, uint8_t b) {
  lanes[i / 8] ^= static_cast<uint64_t>(b) << (8 * (i % 8));
}

// SHAKE's domain bits 1111 and the first padding bit @[FIPS202, Section 6.2].
constexpr uint8_t kShakePad = 0x1F;

}  // namespace

void keccakF1600Portable(uint64_t state[25]) {
  uint64_t a[25];
  std::memcpy(a, state, sizeof(a));
  for (int round = 0; round < kKeccakRounds; ++round) {
    // theta
    uint64_t c[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      // The parities in c were all taken before any lane changes, so updating a in place cannot
      // disturb a later column.
      const uint64_t d = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (int y = 0; y < 25; y += 5) {
        a[x + y] ^= d;
      }
    }
    // rho and pi
    uint64_t b[25];
#pragma GCC unroll 25
    // The lanes go to a second array because pi moves them: writing in place would overwrite lanes
    // not yet read.
    for (int i = 0; i < 25; ++i) {
      b[kPiDestination[i]] = Rotl(a[i], kKeccakSteps.rho[i]);
    }
    // chi
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      // Each row is read from b and written to a, so all five outputs see the row as it was before
      // chi.
      for (int x = 0; x < 5; ++x) {
        a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
      }
    }
    // iota
    a[0] ^= kKeccakSteps.roundConstants[round];
  }
  std::memcpy(state, a, sizeof(a));
}

void keccakF1600x4Portable(uint64_t state[100]) {
  for (int j = 0; j < 4; ++j) {
    uint64_t s[25];
    for (int i = 0; i < 25; ++i) {
      // Lane i of instance j sits at index 4 * i + j, so the same lane of all four instances is
      // adjacent.
      s[i] = state[4 * i + j];
    }
    keccakF1600Portable(s);
    for (int i = 0; i < 25; ++i) {
      state[4 * i + j] = s[i];
    }
  }
}

Sponge::Sponge(unsigned rate)
    : state_{}, rate_(rate), pos_(0), squeezing_(false) {}

// Input may come in pieces of any size, but all of it must come before Finalize or the first
// Squeeze, which leave pos_ at rate_. Between calls here pos_ stays below rate_.
void Sponge::Absorb(const uint8_t* in, size_t len) {
  const auto permute = kernels().keccakF1600;
  while (len > 0) {
    // Bytes go singly until pos_ reaches a lane boundary. From pos_ = 3 with 20 bytes left, five
    // single bytes reach 8, one whole lane follows, and the last seven go singly.
    if (pos_ % 8 == 0 && len >= 8) {
      // Whole lanes, up to the end of the block or of the input.
      const size_t lanes = std::min<size_t>((rate_ - pos_) / 8, len / 8);
      uint64_t* s = state_ + pos_ / 8;
      for (size_t i = 0; i < lanes; ++i) {
        s[i] ^= Load64(in + 8 * i);
      }
      pos_ += static_cast<unsigned>(8 * lanes);
      in += 8 * lanes;
      len -= 8 * lanes;
    } else {
      XorByte(state_, pos_++, *in++);
      --len;
    }
    // A full block is permuted at once, even when the input ends with it, so Finalize finds room
    // for the padding.
    if (pos_ == rate_) {
      permute(state_);
      pos_ = 0;
    }
  }
}

void Sponge::Finalize() {
  // Both padding bytes are XORed because they can meet: at pos_ = rate_ - 1 the last byte takes
  // 0x1F ^ 0x80 = 0x9F.
  XorByte(state_, pos_, kShakePad);
  XorByte(state_, rate_ - 1, 0x80);
  squeezing_ = true;
  pos_ = rate_;  // the first Squeeze permutes
}

// Successive calls continue one output stream: 10 bytes and then 20 equal a single read of 30. The
// permutation waits until another byte is needed, so stopping at the end of a block costs no extra
// one.
void Sponge::Squeeze(uint8_t* out, size_t len) {
  if (!squeezing_) {
    Finalize();
  }
  const auto permute = kernels().keccakF1600;
  while (len > 0) {
    if (pos_ == rate_) {
      permute(state_);
      pos_ = 0;
    }
    if (pos_ % 8 == 0 && len >= 8) {
      const size_t lanes = std::min<size_t>((rate_ - pos_) / 8, len / 8);
      const uint64_t* s = state_ + pos_ / 8;
      for (size_t i = 0; i < lanes; ++i) {
        Store64(out + 8 * i, s[i]);
      }
      pos_ += static_cast<unsigned>(8 * lanes);
      out += 8 * lanes;
      len -= 8 * lanes;
    } else {
      *out++ = LaneByte(state_, pos_++);
      --len;
    }
  }
}

void shake128(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen) {
  Sponge s(kShake128Rate);
  s.Absorb(in, inlen);
  s.Squeeze(out, outlen);
}

void shake256(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen) {
  Sponge s(kShake256Rate);
  s.Absorb(in, inlen);
  s.Squeeze(out, outlen);
}

namespace {

// LoadShake128Slot sets slot j of an interleaved x4 state to the padded
// single block in[0..len), len < kShake128Rate.
void LoadShake128Slot(uint64_t state[100], unsigned j, const uint8_t* in,
                      size_t len) {
  uint8_t block[kShake128Rate] = {};
  std::memcpy(block, in, len);
  // len must leave room for this byte; at len = 167 it shares the last byte with the 0x80 below,
  // hence the XOR.
  block[len] ^= kShakePad;
  block[kShake128Rate - 1] ^= 0x80;
  // Only the 21 rate lanes are written; lanes 21 to 24 keep the zeros set by the constructor.
  for (unsigned i = 0; i < kShake128Rate / 8; ++i) {
    state[4 * i + j] = Load64(block + 8 * i);
  }
}

}  // namespace

Shake128x4::Shake128x4(const uint8_t* const in[4], size_t len) : state_{} {
  for (unsigned j = 0; j < 4; ++j) {
    LoadShake128Slot(state_, j, in[j], len);
  }
}

// The side sponge must be at a block boundary, since its blocks are XORed in from lane 0. It holds
// a stale state until its last block is done, and sideIn must stay readable until then.
Shake128x4::Shake128x4(const uint8_t* const in[3], size_t len, Sponge* side,
                       const uint8_t* sideIn, size_t sideBlocks)
    : state_{},
      instances_(3),
      side_(sideBlocks > 0 ? side : nullptr),
      sideIn_(sideIn),
      sideBlocks_(side_ != nullptr ? sideBlocks : 0) {
  for (unsigned j = 0; j < 3; ++j) {
    LoadShake128Slot(state_, j, in[j], len);
  }
  if (side_ != nullptr) {
    for (unsigned i = 0; i < 25; ++i) {
      state_[4 * i + 3] = side_->state_[i];
    }
  }
}

void Shake128x4::AbsorbSideBlock() {
  // The side sponge's own rate applies, not SHAKE128's: a rate of 136 bytes takes 17 lanes per
  // block.
  const unsigned lanes = side_->rate_ / 8;
  for (unsigned i = 0; i < lanes; ++i) {
    state_[4 * i + 3] ^= Load64(sideIn_ + 8 * i);
  }
  sideIn_ += side_->rate_;
  --sideBlocks_;
}

namespace {

// StoreBlocks writes the first kShake128Rate bytes of interleaved slot j to
// out[j] + offset, for j < instances.
void StoreBlocks(const uint64_t state[100], uint8_t* const out[4],
                 size_t offset, unsigned instances) {
  constexpr unsigned kLanes = kShake128Rate / 8;
#if defined(__SSE2__)
  // Two lanes of two slots at a time: one 2x2 transpose of 64-bit values
  // per pair of slots, so each store writes two lanes of one slot.
  static_assert(kLanes % 2 == 1);
  for (unsigned j = 0; j < instances; j += 2) {
    // With three instances, j = 2 has no partner: slot 3 then belongs to the side sponge and has
    // no output buffer.
    const bool pair = j + 1 < instances;
    uint8_t* o0 = out[j] + offset;
    uint8_t* o1 = pair ? out[j + 1] + offset : nullptr;
    for (unsigned i = 0; i + 1 < kLanes; i += 2) {
      // Aligned loads need state on a 16-byte boundary; j is even, so each index 4 * i + j keeps
      // to it.
      const __m128i a =
          _mm_load_si128(reinterpret_cast<const __m128i*>(state + 4 * i + j));
      const __m128i b = _mm_load_si128(
          reinterpret_cast<const __m128i*>(state + 4 * (i + 1) + j));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o0 + 8 * i),
                       _mm_unpacklo_epi64(a, b));
      if (pair) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o1 + 8 * i),
                         _mm_unpackhi_epi64(a, b));
      }
    }
    // The pairs cover lanes 0 to 19; lane 20, the last of 21, is stored alone.
    Store64(o0 + 8 * (kLanes - 1), state[4 * (kLanes - 1) + j]);
    if (pair) {
      Store64(o1 + 8 * (kLanes - 1), state[4 * (kLanes - 1) + j + 1]);
    }
  }
#else
  for (unsigned j = 0; j < instances; ++j) {
    uint8_t* o = out[j] + offset;
    for (unsigned i = 0; i < kLanes; ++i) {
      Store64(o + 8 * i, state[4 * i + j]);
    }
  }
#endif
}

}  // namespace

// Each out[j] needs nblocks * kShake128Rate bytes. The permutation precedes every store because
// the constructors leave the padded input unpermuted. Side blocks beyond nblocks wait for the next
// call.
void Shake128x4::SqueezeBlocks(uint8_t* const out[4], size_t nblocks) {
  const auto permute = kernels().keccakF1600x4;
  for (size_t b = 0; b < nblocks; ++b) {
    // Noted before AbsorbSideBlock lowers the count, so the copy back happens only in the round
    // that took the last side block.
    const bool sideBlock = sideBlocks_ > 0;
    if (sideBlock) {
      AbsorbSideBlock();
    }
    permute(state_);
    if (sideBlock && sideBlocks_ == 0) {
      // Copied after the permutation, this is the state Absorb would have left; pos_ needs no
      // change, as only whole blocks went in.
      for (unsigned i = 0; i < 25; ++i) {
        side_->state_[i] = state_[4 * i + 3];
      }
      side_ = nullptr;
    }
    StoreBlocks(state_, out, b * kShake128Rate, instances_);
  }
}

}  // namespace orvanta::signature::mldsa65
