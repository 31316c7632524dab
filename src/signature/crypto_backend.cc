#include "signature/crypto_backend.h"

#include <openssl/evp.h>

#include <memory>

namespace orvanta::signature {

namespace {

struct ContextDeleter {
  void operator()(secp256k1_context* ctx) const {
    secp256k1_context_destroy(ctx);
  }
};

struct MDDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// Backend holds what every verification shares. Built once, read-only after.
struct Backend {
  std::unique_ptr<secp256k1_context, ContextDeleter> ctx;
  std::unique_ptr<EVP_MD, MDDeleter> fetched_md;
  const EVP_MD* md = nullptr;

  Backend()
      : ctx(secp256k1_context_create(SECP256K1_CONTEXT_NONE)),
        fetched_md(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {
    // Fall back to the built-in method if the default provider could not
    // be fetched; EVP_sha256 never returns null.
    md = fetched_md ? fetched_md.get() : EVP_sha256();
  }
};

const Backend& GetBackend() {
  static const Backend backend;
  return backend;
}

}  // namespace

const secp256k1_context* Secp256k1Context() { return GetBackend().ctx.get(); }

bool Sha256(std::span<const uint8_t> data, std::span<uint8_t, 32> out) {
  unsigned int len = 0;
  return EVP_Digest(data.data(), data.size(), out.data(), &len, GetBackend().md,
                    nullptr) == 1 &&
         len == out.size();
}

void InitCryptoBackend() { (void)GetBackend(); }

}  // namespace orvanta::signature
