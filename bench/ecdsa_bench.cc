#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <secp256k1.h>

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signature/crypto_backend.h"
#include "signature/ecdsa/batch.h"
#include "signature/ecdsa/verifier.h"

namespace {

using orvanta::signature::ECDSAVerifier;
namespace ecdsa = orvanta::signature::ecdsa;
using orvanta::signature::Secp256k1Context;

constexpr std::string_view kPayload =
    R"({"amount":100,"currency":"EUR","id":"order-17","note":"bench"})";

std::string Hex(const uint8_t* data, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

// A compressed key and a valid compact signature over kPayload.
struct Signed {
  std::array<uint8_t, 33> key;
  std::array<uint8_t, 64> sig;
  std::array<uint8_t, 32> digest;
  bool ok = false;
};

const Signed& MakeSigned() {
  static const Signed s = [] {
    Signed out;
    std::array<uint8_t, 32> secret;
    secret.fill(0x42);
    SHA256(reinterpret_cast<const uint8_t*>(kPayload.data()), kPayload.size(),
           out.digest.data());
    const secp256k1_context* ctx = Secp256k1Context();
    secp256k1_ecdsa_signature sig;
    secp256k1_pubkey pub;
    size_t len = out.key.size();
    out.ok = secp256k1_ecdsa_sign(ctx, &sig, out.digest.data(), secret.data(),
                                  nullptr, nullptr) &&
             secp256k1_ecdsa_signature_serialize_compact(ctx, out.sig.data(),
                                                         &sig) &&
             secp256k1_ec_pubkey_create(ctx, &pub, secret.data()) &&
             secp256k1_ec_pubkey_serialize(ctx, out.key.data(), &len, &pub,
                                           SECP256K1_EC_COMPRESSED);
    return out;
  }();
  return s;
}

// The service's whole verifier: key and signature from hex text, SHA-256 of
// the payload, verification. One key every call, so after the first it is
// found in the thread's key cache (warm).
void BM_VerifyECDSA(benchmark::State& state) {
  const Signed& s = MakeSigned();
  if (!s.ok) {
    state.SkipWithError("signing failed");
    return;
  }
  const ECDSAVerifier verifier;
  const std::string key = Hex(s.key.data(), s.key.size());
  const std::string sig = Hex(s.sig.data(), s.sig.size());
  const std::span<const uint8_t> message(
      reinterpret_cast<const uint8_t*>(kPayload.data()), kPayload.size());
  for (auto _ : state) {
    const auto valid = verifier.Verify(key, sig, message);
    if (!valid || !*valid) {
      state.SkipWithError("verification did not succeed");
      break;
    }
  }
}
BENCHMARK(BM_VerifyECDSA);

// kColdKeys compressed keys, each with a valid signature over kPayload as
// hex texts: more than the key cache holds, so each call of a rotation
// meets a key that is not kept.
constexpr int kColdKeys = 4096;

struct ColdSet {
  std::vector<std::string> keys;
  std::vector<std::string> sigs;
  bool ok = true;
};

const ColdSet& MakeColdSet() {
  static const ColdSet set = [] {
    ColdSet out;
    const Signed& s = MakeSigned();
    const secp256k1_context* ctx = Secp256k1Context();
    for (int i = 0; i < kColdKeys && out.ok; ++i) {
      std::array<uint8_t, 32> secret;
      secret.fill(0x11);
      secret[30] = static_cast<uint8_t>(i >> 8);
      secret[31] = static_cast<uint8_t>(i);
      secp256k1_ecdsa_signature sig;
      secp256k1_pubkey pub;
      std::array<uint8_t, 33> key;
      std::array<uint8_t, 64> compact;
      size_t len = key.size();
      out.ok = s.ok &&
               secp256k1_ecdsa_sign(ctx, &sig, s.digest.data(), secret.data(),
                                    nullptr, nullptr) &&
               secp256k1_ecdsa_signature_serialize_compact(ctx, compact.data(),
                                                           &sig) &&
               secp256k1_ec_pubkey_create(ctx, &pub, secret.data()) &&
               secp256k1_ec_pubkey_serialize(ctx, key.data(), &len, &pub,
                                             SECP256K1_EC_COMPRESSED);
      out.keys.push_back(Hex(key.data(), key.size()));
      out.sigs.push_back(Hex(compact.data(), compact.size()));
    }
    return out;
  }();
  return set;
}

// The verifier as the service runs it, each call with a key it has not seen
// lately (a miss of the thread's key cache).
void BM_VerifyECDSACold(benchmark::State& state) {
  const ColdSet& set = MakeColdSet();
  if (!set.ok) {
    state.SkipWithError("signing failed");
    return;
  }
  const ECDSAVerifier verifier;
  const std::span<const uint8_t> message(
      reinterpret_cast<const uint8_t*>(kPayload.data()), kPayload.size());
  size_t i = 0;
  for (auto _ : state) {
    const auto valid = verifier.Verify(set.keys[i], set.sigs[i], message);
    i = i + 1 == set.keys.size() ? 0 : i + 1;
    if (!valid || !*valid) {
      state.SkipWithError("verification did not succeed");
      break;
    }
  }
}
BENCHMARK(BM_VerifyECDSACold);

// The same keys through the steps of Verify with no key cache, as the
// service ran before it kept keys: what the Cold row is held against.
void BM_VerifyECDSAUncached(benchmark::State& state) {
  const ColdSet& set = MakeColdSet();
  if (!set.ok) {
    state.SkipWithError("signing failed");
    return;
  }
  const std::span<const uint8_t> message(
      reinterpret_cast<const uint8_t*>(kPayload.data()), kPayload.size());
  size_t i = 0;
  for (auto _ : state) {
    const auto key = ecdsa::parsePublicKey(set.keys[i], nullptr);
    const auto sig = ecdsa::parseSignature(set.sigs[i]);
    i = i + 1 == set.keys.size() ? 0 : i + 1;
    std::array<uint8_t, 32> hash;
    if (!key || !sig || !orvanta::signature::Sha256(message, hash) ||
        !ecdsa::verifyWithSecp256k1(*key, sig->r, sig->s, hash)) {
      state.SkipWithError("verification did not succeed");
      break;
    }
  }
}
BENCHMARK(BM_VerifyECDSAUncached);

// Decoding the key text alone without the key cache, compressed (a square
// root) and uncompressed (a curve check): what a hit saves.
void BM_ECDSAParsePublicKey(benchmark::State& state) {
  const Signed& s = MakeSigned();
  secp256k1_pubkey pub;
  std::array<uint8_t, 65> full;
  size_t len = full.size();
  if (!s.ok ||
      !secp256k1_ec_pubkey_parse(Secp256k1Context(), &pub, s.key.data(),
                                 s.key.size()) ||
      !secp256k1_ec_pubkey_serialize(Secp256k1Context(), full.data(), &len,
                                     &pub, SECP256K1_EC_UNCOMPRESSED)) {
    state.SkipWithError("signing failed");
    return;
  }
  const std::string key =
      state.range(0) == 33 ? Hex(s.key.data(), 33) : Hex(full.data(), 65);
  for (auto _ : state) {
    const auto k = ecdsa::parsePublicKey(key, nullptr);
    if (!k) {
      state.SkipWithError("key did not decode");
      break;
    }
    benchmark::DoNotOptimize(&*k);
  }
}
BENCHMARK(BM_ECDSAParsePublicKey)->Arg(33)->Arg(65);

// libsecp256k1 alone, on bytes: the floor the verifier is measured against.
void BM_Secp256k1Verify(benchmark::State& state) {
  const Signed& s = MakeSigned();
  if (!s.ok) {
    state.SkipWithError("signing failed");
    return;
  }
  const secp256k1_context* ctx = Secp256k1Context();
  for (auto _ : state) {
    secp256k1_pubkey pub;
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ec_pubkey_parse(ctx, &pub, s.key.data(), s.key.size()) ||
        !secp256k1_ecdsa_signature_parse_compact(ctx, &sig, s.sig.data())) {
      state.SkipWithError("parse failed");
      break;
    }
    secp256k1_ecdsa_signature_normalize(ctx, &sig, &sig);
    if (secp256k1_ecdsa_verify(ctx, &sig, s.digest.data(), &pub) != 1) {
      state.SkipWithError("verification did not succeed");
      break;
    }
  }
}
BENCHMARK(BM_Secp256k1Verify);

// kBatchJobs prepared jobs, each its own key and a valid signature (half of
// them high s), for the batch rows.
constexpr int kBatchJobs = 8;

const std::vector<ecdsa::EcdsaJob>& BatchJobs() {
  static const std::vector<ecdsa::EcdsaJob> jobs = [] {
    std::vector<ecdsa::EcdsaJob> out;
    const secp256k1_context* ctx = Secp256k1Context();
    for (int i = 0; i < kBatchJobs; ++i) {
      std::array<uint8_t, 32> secret;
      secret.fill(0x21);
      secret[31] = static_cast<uint8_t>(i);
      std::array<uint8_t, 32> digest;
      SHA256(secret.data(), secret.size(), digest.data());
      secp256k1_ecdsa_signature sig;
      ecdsa::ECDSAPublicKey key;
      std::array<uint8_t, 64> compact;
      if (!secp256k1_ecdsa_sign(ctx, &sig, digest.data(), secret.data(),
                                nullptr, nullptr) ||
          !secp256k1_ecdsa_signature_serialize_compact(ctx, compact.data(),
                                                       &sig) ||
          !secp256k1_ec_pubkey_create(ctx, &key.point, secret.data())) {
        return std::vector<ecdsa::EcdsaJob>{};
      }
      ecdsa::SignatureInteger r, s;
      r.size = s.size = 32;
      std::memcpy(r.bytes.data(), compact.data(), 32);
      std::memcpy(s.bytes.data(), compact.data() + 32, 32);
      ecdsa::EcdsaJob job;
      if (!ecdsa::PrepareJob(key, r, s, digest, job)) {
        return std::vector<ecdsa::EcdsaJob>{};
      }
      out.push_back(job);
    }
    return out;
  }();
  return jobs;
}

// libsecp256k1 on one prepared job (verifyWithSecp256k1): what a batch's
// signatures each cost without the lanes.
void BM_ECDSAVerifyJob(benchmark::State& state) {
  const auto& jobs = BatchJobs();
  if (jobs.empty()) {
    state.SkipWithError("signing failed");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    if (!ecdsa::VerifyJobWithSecp256k1(jobs[i])) {
      state.SkipWithError("verification did not succeed");
      break;
    }
    i = (i + 1) % jobs.size();
  }
  state.counters["per_signature"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate |
                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_ECDSAVerifyJob);

// One batch of Arg jobs on the eight lanes (VerifyOnLanes, whatever the
// count), and per_signature its time over Arg.
void BM_ECDSABatch(benchmark::State& state) {
  const auto& all = BatchJobs();
  const size_t count = static_cast<size_t>(state.range(0));
  if (all.size() < count) {
    state.SkipWithError("signing failed");
    return;
  }
  const std::span<const ecdsa::EcdsaJob> jobs(all.data(), count);
  std::array<bool, kBatchJobs> verdicts{};
  const std::span<bool> out(verdicts.data(), count);
  if (!ecdsa::VerifyOnLanes(jobs, out)) {
    state.SkipWithError("this CPU lacks AVX-512 IFMA");
    return;
  }
  for (auto _ : state) {
    if (!ecdsa::VerifyOnLanes(jobs, out)) {
      state.SkipWithError("lanes refused the batch");
      break;
    }
    for (bool v : out) {
      if (!v) {
        state.SkipWithError("verification did not succeed");
        return;
      }
    }
  }
  state.counters["per_signature"] =
      benchmark::Counter(static_cast<double>(count),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_ECDSABatch)->Arg(8)->Arg(3)->Arg(2)->Arg(1);

// VerifyBatch on Arg jobs: the path the service takes (lanes for 2 to 8
// where the CPU has IFMA, libsecp256k1 otherwise).
void BM_ECDSAVerifyBatch(benchmark::State& state) {
  const auto& all = BatchJobs();
  const size_t count = static_cast<size_t>(state.range(0));
  if (all.size() < count) {
    state.SkipWithError("signing failed");
    return;
  }
  const std::span<const ecdsa::EcdsaJob> jobs(all.data(), count);
  std::array<bool, kBatchJobs> verdicts{};
  const std::span<bool> out(verdicts.data(), count);
  for (auto _ : state) {
    ecdsa::VerifyBatch(jobs, out);
    for (bool v : out) {
      if (!v) {
        state.SkipWithError("verification did not succeed");
        return;
      }
    }
  }
  state.SetLabel(std::string(ecdsa::BatchKernelName()));
  state.counters["per_signature"] =
      benchmark::Counter(static_cast<double>(count),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_ECDSAVerifyBatch)->Arg(8)->Arg(2);

// The digest as the verifier computes it (EVP_Digest, fetched EVP_MD) and
// by OpenSSL's one-shot SHA256(), over a payload-sized message.
void BM_Sha256Evp(benchmark::State& state) {
  const std::span<const uint8_t> message(
      reinterpret_cast<const uint8_t*>(kPayload.data()), kPayload.size());
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    if (!orvanta::signature::Sha256(message, out)) {
      state.SkipWithError("digest failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Sha256Evp);

void BM_Sha256OneShot(benchmark::State& state) {
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    SHA256(reinterpret_cast<const uint8_t*>(kPayload.data()), kPayload.size(),
           out.data());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Sha256OneShot);

}  // namespace
