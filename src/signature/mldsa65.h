#ifndef ORVANTA_SIGNATURE_MLDSA65_H_
#define ORVANTA_SIGNATURE_MLDSA65_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "signature/key_cache.h"
#include "signature/mldsa65/params.h"
#include "signature/mldsa65/verify.h"
#include "signature/verifier.h"

namespace orvanta::signature {

// MLDSA65PublicKey is a decoded ML-DSA-65 public key: its 1952 encoded bytes,
// which the core unpacks (pkDecode) into its own arrays during verification.
// Lives for one call.
struct MLDSA65PublicKey {
  // Left unfilled: parsePublicKey writes every byte it returns.
  MLDSA65PublicKey() {}
  std::array<uint8_t, mldsa65::kPublicKeyBytes> encoded;
};

// MLDSA65Signature is a decoded ML-DSA-65 signature: its 3309 bytes, as they
// came from the text.
struct MLDSA65Signature {
  // Left unfilled: parseSignature writes every byte it returns.
  MLDSA65Signature() {}
  std::array<uint8_t, mldsa65::kSignatureBytes> encoded;
};

// MLDSA65KeyCache holds expanded ML-DSA-65 keys by their 1952 bytes.
using MLDSA65KeyCache =
    KeyCache<mldsa65::ExpandedPublicKey, mldsa65::kPublicKeyBytes>;

// kMLDSA65CachedKeys is how many expanded keys each thread keeps: 64 of
// about 39 KB, at most 2.5 MB a loop.
inline constexpr size_t kMLDSA65CachedKeys = 64;

// MLDSA65ThreadKeyCache is the calling thread's cache (one per event loop),
// made on its first use and freed when the thread ends.
MLDSA65KeyCache& MLDSA65ThreadKeyCache();

// verifyCached is ML-DSA-65 verification in pure mode with the empty
// context, with what the key alone determines taken from `cache` or, on a
// miss, computed into it. The verdict is that of mldsa65::verify for every
// input. A signature that fails to decode is rejected before the key is
// looked at, so it never fills an entry; when no entry can be allocated the
// key is expanded on the stack.
[[nodiscard]] bool verifyCached(
    MLDSA65KeyCache* cache,
    std::span<const uint8_t, mldsa65::kPublicKeyBytes> pk,
    std::span<const uint8_t, mldsa65::kSignatureBytes> sig,
    std::span<const uint8_t> message);

// MLDSA65Verifier is the Verifier for signature type "ml-dsa65": ML-DSA-65
// of FIPS 204, pure mode, empty context. Key and signature are decoded into
// fixed arrays; what verification derives from the key alone is kept in
// the thread's MLDSA65KeyCache, its only state.
class MLDSA65Verifier final : public Verifier {
 public:
  // Verify decodes the key, then the signature, and verifies. Returns the
  // verdict, or an error ("failed to parse public key: ..." or "failed to
  // parse signature: ...") when a text does not decode to the exact
  // ML-DSA-65 size; a bad key is reported before a bad signature.
  [[nodiscard]] Result<bool> Verify(
      std::string_view publicKeyStr, std::string_view signatureStr,
      std::span<const uint8_t> message) const override;

 private:
  // parsePublicKey decodes base64 or hex key text into a 1952-byte key, or
  // fails with the decoding or size error.
  [[nodiscard]] static Result<MLDSA65PublicKey> parsePublicKey(
      std::string_view keyStr);

  // parseSignature decodes base64 or hex signature text into its 3309
  // bytes, or fails with the decoding or size error.
  [[nodiscard]] static Result<MLDSA65Signature> parseSignature(
      std::string_view sigStr);
};

}  // namespace orvanta::signature

#endif  // ORVANTA_SIGNATURE_MLDSA65_H_
