// Arbitrary signatures, keys and messages into the ML-DSA-65 core. Input:
// 3309 signature bytes, then up to 1952 key bytes (zero-padded), then the
// message. Invariants: nothing crashes or reads out of bounds; a signature
// that unpacks packs back to the very same bytes; verify gives a verdict.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "signature/mldsa65/packing.h"
#include "signature/mldsa65/params.h"
#include "signature/mldsa65/verify.h"

using namespace orvanta::signature::mldsa65;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t sig[kSignatureBytes] = {};
  std::memcpy(sig, data, size < kSignatureBytes ? size : kSignatureBytes);
  size_t used = size < kSignatureBytes ? size : kSignatureBytes;

  uint8_t ctilde[kCTildeBytes];
  PolyVecL z;
  Hints h;
  if (unpackSig(ctilde, &z, &h, sig)) {
    uint8_t again[kSignatureBytes];
    if (!packSig(again, ctilde, &z, &h) ||
        std::memcmp(again, sig, kSignatureBytes) != 0) {
      std::abort();
    }
  }

  uint8_t pk[kPublicKeyBytes] = {};
  const size_t pklen =
      size - used < kPublicKeyBytes ? size - used : kPublicKeyBytes;
  std::memcpy(pk, data + used, pklen);
  used += pklen;

  const std::span<const uint8_t> msg(data + used, size - used);
  // Any verdict will do; reaching it without a fault is the point.
  const volatile bool verdict =
      verify(std::span<const uint8_t, kPublicKeyBytes>(pk),
             std::span<const uint8_t, kSignatureBytes>(sig), msg,
             std::span<const uint8_t>());
  (void)verdict;
  return 0;
}
