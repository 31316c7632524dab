#ifndef ORVANTA_SIGNATURE_MLDSA65_VERIFY_H_
#define ORVANTA_SIGNATURE_MLDSA65_VERIFY_H_

#include <cstdint>
#include <span>

#include "signature/mldsa65/packing.h"
#include "signature/mldsa65/params.h"
#include "signature/mldsa65/polyvec.h"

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

// ExpandedPublicKey is what verification derives from the public key alone
// @[FIPS204, Algorithm 8, lines 1, 5 and 6]: A = ExpandA(rho) in the NTT
// domain, NTT(t1 * 2^d) and tr = H(pk, 64). About 37 KB; the key cache keeps
// one per key it holds.
struct ExpandedPublicKey {
  PolyVecL mat[kK];
  PolyVecK t1;
  uint8_t tr[kTrBytes];
};

// SignatureParts is a signature after sigDecode and the norm check on z
// (@[FIPS204, Algorithm 8, lines 2 and 13]), before any use of the key.
struct SignatureParts {
  uint8_t ctilde[kCTildeBytes];
  PolyVecL z;
  Hints h;
};

// expandPublicKey fills `out` from the encoded key pk. Every 1952-byte value
// is a valid encoding, so it cannot fail.
void expandPublicKey(ExpandedPublicKey* out,
                     std::span<const uint8_t, kPublicKeyBytes> pk);

// decodeSignature fills `out` from sig. Returns false, `out` unspecified,
// when the hints are malformed or ‖z‖∞ >= gamma1 - beta: the signature is
// then invalid under every key.
[[nodiscard]] bool decodeSignature(
    SignatureParts* out, std::span<const uint8_t, kSignatureBytes> sig);

// verifyDecoded is the rest of ML-DSA.Verify for a signature that
// decodeSignature accepted, straight from the encoded key, as verify does
// it. ctx at most 255 bytes (the caller checks). z of `sig` is used up.
[[nodiscard]] bool verifyDecoded(std::span<const uint8_t, kPublicKeyBytes> pk,
                                 SignatureParts* sig,
                                 std::span<const uint8_t> msg,
                                 std::span<const uint8_t> ctx);

// verifyExpanded is the rest of ML-DSA.Verify for a signature that
// decodeSignature accepted, under an expanded key: true only when the
// commitment hash matches. ctx at most 255 bytes (the caller checks). z of
// `sig` is used up (left in the NTT domain).
[[nodiscard]] bool verifyExpanded(const ExpandedPublicKey& key,
                                  SignatureParts* sig,
                                  std::span<const uint8_t> msg,
                                  std::span<const uint8_t> ctx);

}  // namespace orvanta::signature::mldsa65

#endif  // ORVANTA_SIGNATURE_MLDSA65_VERIFY_H_
