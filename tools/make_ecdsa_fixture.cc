// make_ecdsa_fixture writes a complete POST /api/verify body whose ECDSA
// signature verifies: a fixed payload signed with libsecp256k1 under a fixed
// secret key. Signing is deterministic (RFC 6979), so the output never
// changes. Usage: make_ecdsa_fixture [OUT]; without OUT it writes to
// standard output. tests/data/ecdsa_request.json is its output.

#include <openssl/sha.h>
#include <secp256k1.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

// The payload exactly as it stands in the body: this text is what is signed.
constexpr std::string_view kPayload =
    R"({"amount":100,"currency":"EUR","id":"order-17","note":"fixture"})";

// Any value in [1, n - 1] will do; this one is fixed so the file is stable.
constexpr std::array<uint8_t, 32> kSecretKey = {
    0x4f, 0x72, 0x76, 0x61, 0x6e, 0x74, 0x61, 0x20, 0x65, 0x63, 0x64,
    0x73, 0x61, 0x20, 0x66, 0x69, 0x78, 0x74, 0x75, 0x72, 0x65, 0x20,
    0x6b, 0x65, 0x79, 0x20, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31};

std::string Hex(const uint8_t* data, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fputs("usage: make_ecdsa_fixture [OUT]\n", stderr);
    return 2;
  }
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::array<uint8_t, 32> digest;
  SHA256(reinterpret_cast<const uint8_t*>(kPayload.data()), kPayload.size(),
         digest.data());

  secp256k1_ecdsa_signature sig;
  secp256k1_pubkey pub;
  std::array<uint8_t, 64> compact;
  std::array<uint8_t, 33> key;
  size_t key_len = key.size();
  if (!secp256k1_ecdsa_sign(ctx, &sig, digest.data(), kSecretKey.data(),
                            nullptr, nullptr) ||
      !secp256k1_ecdsa_signature_serialize_compact(ctx, compact.data(), &sig) ||
      !secp256k1_ec_pubkey_create(ctx, &pub, kSecretKey.data()) ||
      !secp256k1_ec_pubkey_serialize(ctx, key.data(), &key_len, &pub,
                                     SECP256K1_EC_COMPRESSED)) {
    std::fputs("make_ecdsa_fixture: signing failed\n", stderr);
    secp256k1_context_destroy(ctx);
    return 1;
  }
  secp256k1_context_destroy(ctx);

  const std::string body = std::string(R"({"signedMessage":{"payload":)") +
                           std::string(kPayload) + R"(,"signature":")" +
                           Hex(compact.data(), compact.size()) +
                           R"(","signatureType":"ecdsa","publicKey":")" +
                           Hex(key.data(), key_len) + "\"}}\n";

  FILE* out = argc == 2 ? std::fopen(argv[1], "wb") : stdout;
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written =
      std::fwrite(body.data(), 1, body.size(), out) == body.size();
  if ((argc == 2 ? std::fclose(out) : std::fflush(out)) != 0 || !written) {
    std::fputs("make_ecdsa_fixture: write failed\n", stderr);
    return 1;
  }
  return 0;
}
