/*
 * Splits public keys and signatures into their fields and joins signatures back together. A
 * signature holds 48 bytes of ctilde, 3200 bytes of packed z, then a hint area of 55 index bytes
 * followed by six running totals. Decoding checks the hints before it writes ctilde or z, and
 * packSig emits hints in the form that the decoder accepts.
 */
#include "signature/mldsa65/packing.h"

#include <cstring>

namespace orvanta::signature::mldsa65 {

namespace {

constexpr size_t kZOffset = kCTildeBytes;
constexpr size_t kHintOffset = kCTildeBytes + kL * kPolyZPackedBytes;

}  // namespace

void unpackPk(uint8_t rho[kSeedBytes], PolyVecK* t1,
              const uint8_t pk[kPublicKeyBytes]) {
  std::memcpy(rho, pk, kSeedBytes);
  for (int r = 0; r < kK; ++r) {
    polyt1Unpack(&t1->vec[r], pk + kSeedBytes + r * kPolyT1PackedBytes);
  }
}

bool unpackSig(uint8_t ctilde[kCTildeBytes], PolyVecL* z, Hints* h,
               const uint8_t sig[kSignatureBytes]) {
  // z never reaches gamma1 + 1 in absolute value.
  return unpackSigChknorm(ctilde, z, h, sig, kGamma1 + 1);
}

bool unpackSigChknorm(uint8_t ctilde[kCTildeBytes], PolyVecL* z, Hints* h,
                      const uint8_t sig[kSignatureBytes], int32_t zBound) {
  const uint8_t* y = sig + kHintOffset;
  std::memset(h, 0, sizeof(*h));
  unsigned index = 0;
  for (int r = 0; r < kK; ++r) {
    // This is the total after polynomial r: totals 2, 2, 5 give polynomial 0 entries 0 and 1,
    // polynomial 1 none, and polynomial 2 entries 2 to 4.
    const unsigned end = y[kOmega + r];
    // Counts are cumulative: never falling, never above omega.
    if (end < index || end > kOmega) {
      return false;
    }
    for (unsigned i = index; i < end; ++i) {
      // Indices strictly increasing within one polynomial.
      if (i > index && y[i - 1] >= y[i]) {
        return false;
      }
      h->h[r][y[i]] = 1;
    }
    index = end;
  }
  // Unused index bytes must be zero.
  for (unsigned i = index; i < kOmega; ++i) {
    if (y[i] != 0) {
      return false;
    }
  }
  std::memcpy(ctilde, sig, kCTildeBytes);
  bool bad = false;
  for (int s = 0; s < kL; ++s) {
    // A failed norm does not stop the loop, so z is filled completely even when the result is
    // false.
    bad |= polyzUnpackChknorm(&z->vec[s],
                              sig + kZOffset + s * kPolyZPackedBytes, zBound);
  }
  return !bad;
}

bool packSig(uint8_t sig[kSignatureBytes], const uint8_t ctilde[kCTildeBytes],
             const PolyVecL* z, const Hints* h) {
  std::memcpy(sig, ctilde, kCTildeBytes);
  for (int s = 0; s < kL; ++s) {
    polyzPack(sig + kZOffset + s * kPolyZPackedBytes, &z->vec[s]);
  }
  uint8_t* y = sig + kHintOffset;
  // Index bytes past the last hint must stay 0, or unpacking rejects the signature.
  std::memset(y, 0, kOmega + kK);
  unsigned index = 0;
  for (int r = 0; r < kK; ++r) {
    for (int i = 0; i < kN; ++i) {
      if (h->h[r][i] != 0) {
        // Checked before the store because y[kOmega] is already the first running total. On
        // failure sig is left partly written.
        if (index == kOmega) {
          return false;
        }
        y[index++] = static_cast<uint8_t>(i);
      }
    }
    y[kOmega + r] = static_cast<uint8_t>(index);
  }
  return true;
}

}  // namespace orvanta::signature::mldsa65
