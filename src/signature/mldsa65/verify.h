#ifndef ORVANTA_SIGNATURE_MLDSA65_VERIFY_H_
#define ORVANTA_SIGNATURE_MLDSA65_VERIFY_H_

#include <cstdint>
#include <span>

#include "signature/mldsa65/params.h"

namespace orvanta::signature::mldsa65 {

// messageRepresentative sets mu = H(tr ‖ M', 64) with tr = H(pk, 64) and
// M' = 0 ‖ len(ctx) ‖ ctx ‖ msg, the pure-mode message of
// @[FIPS204, Algorithm 3] and line 6 of @[FIPS204, Algorithm 8]. Returns
// false, leaving mu unset, when ctx is longer than 255 bytes.
[[nodiscard]] bool messageRepresentative(
    uint8_t mu[kMuBytes], std::span<const uint8_t, kPublicKeyBytes> pk,
    std::span<const uint8_t> msg, std::span<const uint8_t> ctx);

// verifyMu is ML-DSA.Verify_internal @[FIPS204, Algorithm 8] from the
// message representative mu. Returns true only for a valid signature; false
// for every other 3309-byte value (malformed hints, z out of bounds, wrong
// commitment hash).
[[nodiscard]] bool verifyMu(std::span<const uint8_t, kPublicKeyBytes> pk,
                            std::span<const uint8_t, kSignatureBytes> sig,
                            const uint8_t mu[kMuBytes]);

// verify is ML-DSA.Verify @[FIPS204, Algorithm 3] for ML-DSA-65: true only
// when sig is a valid signature of msg under pk with context ctx; false
// otherwise, including for a context longer than 255 bytes. Uses no heap and
// keeps nothing between calls.
[[nodiscard]] bool verify(std::span<const uint8_t, kPublicKeyBytes> pk,
                          std::span<const uint8_t, kSignatureBytes> sig,
                          std::span<const uint8_t> msg,
                          std::span<const uint8_t> ctx);

}  // namespace orvanta::signature::mldsa65

#endif  // ORVANTA_SIGNATURE_MLDSA65_VERIFY_H_
