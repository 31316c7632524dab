#ifndef ORVANTA_SIGNATURE_CRYPTO_BACKEND_H_
#define ORVANTA_SIGNATURE_CRYPTO_BACKEND_H_

#include <secp256k1.h>

#include <cstdint>
#include <span>

namespace orvanta::signature {

// Secp256k1Context returns the process's one libsecp256k1 context. It is
// created on the first call (thread-safe) and only read afterwards; it never
// returns null.
const secp256k1_context* Secp256k1Context();

// Sha256 writes the SHA-256 digest (FIPS 180-4) of `data` to `out`, through
// OpenSSL with one fetched EVP_MD held for the process. Returns false only if
// OpenSSL fails (out of memory); `out` is then unspecified.
[[nodiscard]] bool Sha256(std::span<const uint8_t> data,
                          std::span<uint8_t, 32> out);

// InitCryptoBackend creates the context and fetches the digest now, so that
// no request pays for it. Calling it again does nothing.
void InitCryptoBackend();

}  // namespace orvanta::signature

#endif  // ORVANTA_SIGNATURE_CRYPTO_BACKEND_H_
