/*
 * Fixes the compile-time dimensions, bounds and encoding sizes shared by the arithmetic and
 * packing code. Some sizes are derived and others are literals, so the assertions at the end
 * compare the key and signature totals and stop the build when they disagree.
 */
#ifndef ORVANTA_SIGNATURE_MLDSA65_PARAMS_H_
#define ORVANTA_SIGNATURE_MLDSA65_PARAMS_H_

#include <cstddef>
#include <cstdint>

namespace orvanta::signature::mldsa65 {

// ML-DSA-65 parameters @[FIPS204, Section 4, Table 1].
inline constexpr int kN = 256;
inline constexpr int32_t kQ = 8380417;
inline constexpr int kD = 13;
inline constexpr int kTau = 49;
inline constexpr int kLambda = 192;
inline constexpr int32_t kGamma1 = 1 << 19;
// The division is exact: 8380416 / 32 = 261888.
inline constexpr int32_t kGamma2 = (kQ - 1) / 32;
inline constexpr int kK = 6;
inline constexpr int kL = 5;
inline constexpr int kEta = 4;
inline constexpr int32_t kBeta = kTau * kEta;
inline constexpr int kOmega = 55;

// Byte sizes of the encodings.
inline constexpr size_t kSeedBytes = 32;
inline constexpr size_t kTrBytes = 64;
inline constexpr size_t kMuBytes = 64;
inline constexpr size_t kCTildeBytes = kLambda / 4;
// Ten bits per coefficient: 256 * 10 / 8 = 320.
inline constexpr size_t kPolyT1PackedBytes = 320;
// Twenty bits per coefficient: 256 * 20 / 8 = 640.
inline constexpr size_t kPolyZPackedBytes = 640;
inline constexpr size_t kPolyW1PackedBytes = 128;
inline constexpr size_t kPublicKeyBytes = kSeedBytes + kK * kPolyT1PackedBytes;
inline constexpr size_t kSignatureBytes = 3309;
inline constexpr size_t kMaxContextBytes = 255;

static_assert(kPublicKeyBytes == 1952);
// 48 + 5 * 640 + 55 + 6 = 3309.
static_assert(kSignatureBytes ==
              kCTildeBytes + kL * kPolyZPackedBytes + kOmega + kK);

}  // namespace orvanta::signature::mldsa65

#endif  // ORVANTA_SIGNATURE_MLDSA65_PARAMS_H_
