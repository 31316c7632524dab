#include "signature/mldsa65/fips202.h"
#include "signature/mldsa65/kernels.h"
#include "signature/mldsa65/ntt.h"
#include "signature/mldsa65/reduce.h"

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
};

const Kernels& portableKernels() { return kPortableKernels; }

}  // namespace orvanta::signature::mldsa65
