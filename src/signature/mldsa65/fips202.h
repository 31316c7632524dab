#ifndef ORVANTA_SIGNATURE_MLDSA65_FIPS202_H_
#define ORVANTA_SIGNATURE_MLDSA65_FIPS202_H_

#include <cstddef>
#include <cstdint>

namespace orvanta::signature::mldsa65 {

inline constexpr unsigned kShake128Rate = 168;
inline constexpr unsigned kShake256Rate = 136;

// keccakF1600Portable is Keccak-f[1600] @[FIPS202, Section 3.3] on one state,
// lane (x, y) at x + 5y.
void keccakF1600Portable(uint64_t state[25]);

// keccakF1600x4Portable permutes four states held interleaved (lane i of
// state j at 4 * i + j), one after another.
void keccakF1600x4Portable(uint64_t state[100]);

// Sponge is an incremental SHAKE instance @[FIPS202, Section 6.2]: absorb any
// number of times, then squeeze any number of times. Permutations run through
// kernels().keccakF1600.
class Sponge {
 public:
  // Sponge starts an empty SHAKE with `rate` bytes per block
  // (kShake128Rate or kShake256Rate).
  explicit Sponge(unsigned rate);

  // Absorb feeds `len` bytes; only before the first Squeeze.
  void Absorb(const uint8_t* in, size_t len);

  // Squeeze writes the next `len` bytes of output.
  void Squeeze(uint8_t* out, size_t len);

  // rate is the block size in bytes.
  unsigned rate() const { return rate_; }

 private:
  // Shake128x4 can lend a slot to a Sponge standing at a block boundary.
  friend class Shake128x4;

  void Finalize();

  uint64_t state_[25];
  unsigned rate_;
  unsigned pos_;
  bool squeezing_;
};

// shake128 and shake256 write `outlen` bytes of SHAKE output over `in`.
void shake128(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen);
void shake256(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen);

// Shake128x4 runs four SHAKE128 instances side by side through
// kernels().keccakF1600x4, for messages shorter than one block. Its fourth
// slot can instead carry on absorbing a long message into a Sponge of any
// rate, so that three instances do not waste a quarter of each permutation.
class Shake128x4 {
 public:
  // Shake128x4 absorbs in[j][0..len) into instance j, len < kShake128Rate.
  Shake128x4(const uint8_t* const in[4], size_t len);

  // Shake128x4 absorbs in[j][0..len) into instances j < 3 and lends the
  // fourth slot to `side`, which must stand at a block boundary (no partial
  // block absorbed, not squeezed). Before each of the next `sideBlocks`
  // permutations the slot absorbs the next whole block (side's rate) of
  // sideIn; after the last of them the state goes back into side, which then
  // continues as if it had absorbed those blocks itself. side may be null,
  // leaving the slot idle.
  Shake128x4(const uint8_t* const in[3], size_t len, Sponge* side,
             const uint8_t* sideIn, size_t sideBlocks);

  // SqueezeBlocks permutes and writes `nblocks` blocks of 168 bytes of
  // instance j to out[j]; with a side Sponge out[3] is not used.
  void SqueezeBlocks(uint8_t* const out[4], size_t nblocks);

 private:
  void AbsorbSideBlock();

  alignas(32) uint64_t state_[100];
  unsigned instances_ = 4;
  Sponge* side_ = nullptr;
  const uint8_t* sideIn_ = nullptr;
  size_t sideBlocks_ = 0;
};

}  // namespace orvanta::signature::mldsa65

#endif  // ORVANTA_SIGNATURE_MLDSA65_FIPS202_H_
