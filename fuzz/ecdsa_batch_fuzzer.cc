// The 8-lane ECDSA verifier and VerifyBatch against libsecp256k1. Input: one
// byte whose low three bits are the count of jobs less one, then 100 bytes
// a job (zero-padded): mode, key, nonce, bit, 32 digest bytes, 64 bytes of
// r and s. The key and nonce bytes pick from fixed secrets (among them 1,
// 2, 3, n - 1, n - 2 and 2^128); the mode (low two bits) makes a valid
// signature from them, the same with the bit flipped in r, s, the digest or
// the key (mode bits 2-3), the input's own r and s, or a key that puts
// u1 G + u2 Q at infinity or u1 G at u2 Q (mode bit 2); mode bit 4 turns s
// into n - s. Invariant: every verdict is libsecp256k1's.

#include <openssl/bn.h>
#include <secp256k1.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "signature/crypto_backend.h"
#include "signature/ecdsa/batch.h"
#include "signature/ecdsa/verifier.h"

using namespace orvanta::signature;

namespace {

constexpr size_t kJobBytes = 100;
constexpr int kSecrets = 16;

using Bytes32 = std::array<uint8_t, 32>;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

const secp256k1_context* Ctx() { return Secp256k1Context(); }

// Arith is arithmetic mod n on BIGNUM, independent of the code under test.
struct Arith {
  Bn n;
  BN_CTX* ctx = BN_CTX_new();

  Arith() {
    BIGNUM* v = nullptr;
    BN_hex2bn(
        &v, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
    n.reset(v);
  }
  Bn Of(const uint8_t* be) const { return Bn(BN_bin2bn(be, 32, nullptr)); }
  Bytes32 Bytes(const BIGNUM* v) const {
    Bn m(BN_new());
    BN_nnmod(m.get(), v, n.get(), ctx);
    Bytes32 out;
    BN_bn2binpad(m.get(), out.data(), 32);
    return out;
  }
  Bn MulMod(const BIGNUM* a, const BIGNUM* b) const {
    Bn r(BN_new());
    BN_mod_mul(r.get(), a, b, n.get(), ctx);
    return r;
  }
  // Inverse returns 1 / a mod n, or null for a = 0 mod n.
  Bn Inverse(const BIGNUM* a) const {
    return Bn(BN_mod_inverse(nullptr, a, n.get(), ctx));
  }
};

// Pool holds the fixed secrets d (keys d G) and nonces k (points k G).
struct Pool {
  Arith arith;
  std::array<Bytes32, kSecrets> secret;
  std::array<secp256k1_pubkey, kSecrets> point;
  std::array<Bytes32, kSecrets> x;

  Pool() {
    for (int i = 0; i < kSecrets; ++i) {
      Bytes32& d = secret[i];
      d.fill(0);
      switch (i) {
        case 0:
        case 1:
        case 2:
          d[31] = static_cast<uint8_t>(i + 1);
          break;
        case 3:
        case 4: {
          Bn v(BN_dup(arith.n.get()));
          BN_sub_word(v.get(), i - 2);
          d = arith.Bytes(v.get());
          break;
        }
        case 5:
          d[15] = 1;
          break;
        default:
          for (int j = 0; j < 32; ++j) {
            d[j] = static_cast<uint8_t>(0x9E * (i + 1) + 0x37 * j);
          }
      }
      std::array<uint8_t, 65> out;
      size_t len = out.size();
      if (!secp256k1_ec_pubkey_create(Ctx(), &point[i], d.data()) ||
          !secp256k1_ec_pubkey_serialize(Ctx(), out.data(), &len, &point[i],
                                         SECP256K1_EC_UNCOMPRESSED)) {
        std::abort();
      }
      std::memcpy(x[i].data(), out.data() + 1, 32);
    }
  }
};

const Pool& ThePool() {
  static const Pool* pool = new Pool();
  return *pool;
}

ecdsa::SignatureInteger Integer(const Bytes32& v) {
  ecdsa::SignatureInteger i;
  std::memcpy(i.bytes.data(), v.data(), 32);
  i.size = 32;
  return i;
}

// MakeJob builds one job from its 100 bytes; false when r or s falls
// outside [1, n - 1] (then libsecp256k1 must refuse it too).
bool MakeJob(const uint8_t* in, ecdsa::EcdsaJob& job) {
  const Pool& pool = ThePool();
  const Arith& a = pool.arith;
  const uint8_t mode = in[0];
  const int key = in[1] % kSecrets;
  const int nonce = in[2] % kSecrets;
  Bytes32 digest, raw_r, raw_s;
  std::memcpy(digest.data(), in + 4, 32);
  std::memcpy(raw_r.data(), in + 36, 32);
  std::memcpy(raw_s.data(), in + 68, 32);
  secp256k1_pubkey q = pool.point[key];
  Bytes32 r = raw_r, s = raw_s;
  const Bn e = a.Of(digest.data());
  switch (mode & 3) {
    case 0:
    case 1: {
      // r = x(k G) mod n, s = (e + r d) / k.
      const Bn rb = a.Of(pool.x[nonce].data());
      r = a.Bytes(rb.get());
      const Bn rr = a.Of(r.data());
      Bn t = a.MulMod(rr.get(), a.Of(pool.secret[key].data()).get());
      BN_add(t.get(), t.get(), e.get());
      const Bn kinv = a.Inverse(a.Of(pool.secret[nonce].data()).get());
      s = a.Bytes(a.MulMod(t.get(), kinv.get()).get());
      break;
    }
    case 2:
      break;
    default: {
      // Q = -(e / r) G puts u1 G + u2 Q at infinity; Q = (e / r) G puts
      // u1 G at u2 Q.
      const Bn rinv = a.Inverse(a.Of(raw_r.data()).get());
      if (!rinv) {
        break;
      }
      // e / r = 0 is no key: the pool's stays.
      Bytes32 t = a.Bytes(a.MulMod(e.get(), rinv.get()).get());
      secp256k1_pubkey made;
      if (secp256k1_ec_pubkey_create(Ctx(), &made, t.data())) {
        q = made;
        if ((mode & 4) != 0 && !secp256k1_ec_pubkey_negate(Ctx(), &q)) {
          std::abort();
        }
      }
    }
  }
  if ((mode & 16) != 0) {
    Bn v = a.Of(s.data());
    Bn neg(BN_new());
    BN_sub(neg.get(), a.n.get(), v.get());
    if (BN_is_negative(neg.get()) == 0 && !BN_is_zero(v.get())) {
      s = a.Bytes(neg.get());
    }
  }
  if ((mode & 3) == 1) {
    const uint8_t bit = static_cast<uint8_t>(1u << (in[3] % 8));
    switch ((mode >> 2) & 3) {
      case 0:
        r[in[3] / 8 % 32] ^= bit;
        break;
      case 1:
        s[in[3] / 8 % 32] ^= bit;
        break;
      case 2:
        digest[in[3] / 8 % 32] ^= bit;
        break;
      default: {
        std::array<uint8_t, 33> enc;
        size_t len = enc.size();
        secp256k1_ec_pubkey_serialize(Ctx(), enc.data(), &len, &q,
                                      SECP256K1_EC_COMPRESSED);
        enc[1 + in[3] / 8 % 32] ^= bit;
        secp256k1_pubkey flipped;
        if (secp256k1_ec_pubkey_parse(Ctx(), &flipped, enc.data(),
                                      enc.size())) {
          q = flipped;
        }
      }
    }
  }
  ecdsa::ECDSAPublicKey pub{q};
  if (!ecdsa::PrepareJob(pub, Integer(r), Integer(s), digest, job)) {
    if (ecdsa::verifyWithSecp256k1(pub, Integer(r), Integer(s), digest)) {
      std::abort();
    }
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const size_t want = 1 + (data[0] & 7);
  std::vector<ecdsa::EcdsaJob> jobs;
  for (size_t i = 0; i < want && 1 + i * kJobBytes < size; ++i) {
    std::array<uint8_t, kJobBytes> in{};
    const size_t at = 1 + i * kJobBytes;
    std::memcpy(in.data(), data + at, std::min(kJobBytes, size - at));
    ecdsa::EcdsaJob job;
    if (MakeJob(in.data(), job)) {
      jobs.push_back(job);
    }
  }
  if (jobs.empty()) {
    return 0;
  }
  std::vector<bool> want_verdicts;
  for (const auto& job : jobs) {
    want_verdicts.push_back(ecdsa::VerifyJobWithSecp256k1(job));
  }
  // One job goes to the lanes directly (VerifyBatch would give it to
  // libsecp256k1); more go through VerifyBatch, to the lanes where the CPU
  // has IFMA.
  std::array<bool, 8> verdicts{};
  const std::span<bool> out(verdicts.data(), jobs.size());
  if (jobs.size() > 1 || !ecdsa::VerifyOnLanes(jobs, out)) {
    ecdsa::VerifyBatch(jobs, out);
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (verdicts[i] != want_verdicts[i]) {
      std::abort();
    }
  }
  return 0;
}
