#include <bit>
#include <cstring>

#include "signature/mldsa65/fips202.h"
#include "signature/mldsa65/kernels.h"
#include "signature/mldsa65/ntt.h"
#include "signature/mldsa65/reduce.h"
#include "signature/mldsa65/rounding.h"

namespace orvanta::signature::mldsa65 {

namespace {

void PointwiseMontgomery(int32_t c[kN], const int32_t a[kN],
                         const int32_t b[kN]) {
  for (int i = 0; i < kN; ++i) {
    c[i] = montgomeryReduce(static_cast<int64_t>(a[i]) * b[i]);
  }
}

void PointwiseAccMontgomery(int32_t c[kN], const int32_t (*a)[kN],
                            const int32_t (*b)[kN], unsigned l) {
  // With 0 <= a < q and |b| < 16q every product is below 16 q^2 < 2^51, so
  // the 64-bit sum of up to 7 terms stays within Montgomery's input bound
  // 2^31 q and one reduction per coefficient suffices (|c| < q).
  for (int i = 0; i < kN; ++i) {
    int64_t acc = 0;
    for (unsigned j = 0; j < l; ++j) {
      acc += static_cast<int64_t>(a[j][i]) * b[j][i];
    }
    c[i] = montgomeryReduce(acc);
  }
}

unsigned RejUniform(int32_t* a, unsigned len, const uint8_t* buf,
                    unsigned buflen) {
  unsigned ctr = 0;
  unsigned pos = 0;
  while (ctr < len && pos + 3 <= buflen) {
    const uint32_t t = (buf[pos] | (static_cast<uint32_t>(buf[pos + 1]) << 8) |
                        (static_cast<uint32_t>(buf[pos + 2]) << 16)) &
                       0x7FFFFF;
    pos += 3;
    if (t < static_cast<uint32_t>(kQ)) {
      a[ctr++] = static_cast<int32_t>(t);
    }
  }
  return ctr;
}

void UseHint(int32_t b[kN], const int32_t a[kN], const uint8_t h[kN]) {
  for (int i = 0; i < kN; ++i) {
    b[i] = useHint(a[i], h[i]);
  }
}

// Load64LE reads 8 bytes at p as a little-endian value.
uint64_t Load64LE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  return v;
}

bool ZUnpackChknorm(int32_t r[kN], const uint8_t a[640], int32_t bound) {
  // Four 20-bit values per 10 bytes: the first three from the word at p,
  // the fourth from the word at p + 2 (bits 44 to 63), so no read passes
  // the group.
  constexpr uint64_t kMask = (1u << 20) - 1;
  int32_t bad = 0;
  for (int i = 0; i < kN / 4; ++i) {
    const uint8_t* p = a + 10 * i;
    const uint64_t lo = Load64LE(p);
    const uint64_t hi = Load64LE(p + 2);
    const uint32_t v[4] = {static_cast<uint32_t>(lo & kMask),
                           static_cast<uint32_t>(lo >> 20 & kMask),
                           static_cast<uint32_t>(lo >> 40 & kMask),
                           static_cast<uint32_t>(hi >> 44)};
    for (int k = 0; k < 4; ++k) {
      const int32_t z = kGamma1 - static_cast<int32_t>(v[k]);
      r[4 * i + k] = z;
      // Branch-free |z| and a sign bit per excess: the values are public
      // in verification, but a data-dependent exit would gain nothing.
      const int32_t abs = z - ((z >> 31) & (2 * z));
      bad |= (bound - 1 - abs) >> 31;
    }
  }
  return bad != 0;
}

void T1Unpack(int32_t r[kN], const uint8_t a[320]) {
  for (int i = 0; i < kN / 4; ++i) {
    const uint8_t* p = a + 5 * i;
    int32_t* o = r + 4 * i;
    o[0] = (p[0] | (static_cast<uint32_t>(p[1]) << 8)) & 0x3FF;
    o[1] = ((p[1] >> 2) | (static_cast<uint32_t>(p[2]) << 6)) & 0x3FF;
    o[2] = ((p[2] >> 4) | (static_cast<uint32_t>(p[3]) << 4)) & 0x3FF;
    o[3] = ((p[3] >> 6) | (static_cast<uint32_t>(p[4]) << 2)) & 0x3FF;
  }
}

}  // namespace

// Not in the unnamed namespace: kernels.cc starts from its address.
extern const Kernels kPortableKernels;
constexpr Kernels kPortableKernels = {
    .name = "portable",
    .keccakF1600 = keccakF1600Portable,
    .keccakF1600x4 = keccakF1600x4Portable,
    .ntt = nttPortable,
    .invnttToMont = invnttToMontPortable,
    .pointwiseMontgomery = PointwiseMontgomery,
    .pointwiseAccMontgomery = PointwiseAccMontgomery,
    .rejUniform = RejUniform,
    .useHint = UseHint,
    .zUnpackChknorm = ZUnpackChknorm,
    .t1Unpack = T1Unpack,
};

const Kernels& portableKernels() { return kPortableKernels; }

}  // namespace orvanta::signature::mldsa65
