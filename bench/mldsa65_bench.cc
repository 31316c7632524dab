// ML-DSA-65 verification and its parts. Fixture: the first sign-seed vector
// with an empty context. BM_VerifyMLDSA65 repeats one key, so after the first
// call it finds the key in the thread's cache (warm); the Cold rows take a
// new key every call.

#include <benchmark/benchmark.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "signature/mldsa65.h"
#include "signature/mldsa65/fips202.h"
#include "signature/mldsa65/kernels.h"
#include "signature/mldsa65/params.h"
#include "signature/mldsa65/poly.h"
#include "signature/mldsa65/polyvec.h"
#include "signature/mldsa65/verify.h"

namespace {

using namespace orvanta::signature;
using namespace orvanta::signature::mldsa65;

// Fixture is one (key, message, signature) of the sign-seed vector file,
// read with plain string searches: the first test object holding "msg", "sig"
// and no "ctx" of its own, and the group key before it.
struct Fixture {
  std::vector<uint8_t> pk;
  std::vector<uint8_t> msg;
  std::vector<uint8_t> sig;
  std::string pkText;
  std::string sigText;
  bool ok = false;
};

std::vector<uint8_t> FromHex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string StringAfter(const std::string& text, const std::string& key,
                        size_t from, size_t* at) {
  const size_t k = text.find("\"" + key + "\"", from);
  if (k == std::string::npos) {
    return {};
  }
  const size_t open = text.find('"', text.find(':', k) + 1);
  const size_t close = text.find('"', open + 1);
  *at = close;
  return text.substr(open + 1, close - open - 1);
}

std::string ToBase64(const std::vector<uint8_t>& in) {
  static constexpr char kA[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    out += {kA[v >> 18], kA[(v >> 12) & 63], kA[(v >> 6) & 63], kA[v & 63]};
  }
  if (in.size() - i == 1) {
    const uint32_t v = in[i] << 16;
    out += {kA[v >> 18], kA[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    const uint32_t v = in[i] << 16 | in[i + 1] << 8;
    out += {kA[v >> 18], kA[(v >> 12) & 63], kA[(v >> 6) & 63], '='};
  }
  return out;
}

const Fixture& GetFixture() {
  static const Fixture f = [] {
    Fixture f;
    std::ifstream in(std::string(ORVANTA_TEST_DATA_DIR) +
                     "/mldsa_65_sign_seed_test.json");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    size_t at = 0;
    f.pk = FromHex(StringAfter(text, "publicKey", 0, &at));
    // tcId 1, "baseline": msg then mu then sig, no ctx.
    f.msg = FromHex(StringAfter(text, "msg", at, &at));
    f.sig = FromHex(StringAfter(text, "sig", at, &at));
    f.pkText = ToBase64(f.pk);
    f.sigText = ToBase64(f.sig);
    MLDSA65Verifier v;
    const auto r = v.Verify(f.pkText, f.sigText, f.msg);
    f.ok = f.pk.size() == kPublicKeyBytes && f.sig.size() == kSignatureBytes &&
           r.has_value() && *r;
    return f;
  }();
  return f;
}

void BM_VerifyMLDSA65(benchmark::State& state) {
  const Fixture& f = GetFixture();
  if (!f.ok) {
    state.SkipWithError("fixture does not verify");
    return;
  }
  MLDSA65Verifier v;
  for (auto _ : state) {
    const auto r = v.Verify(f.pkText, f.sigText, f.msg);
    if (!r || !*r) {
      state.SkipWithError("verification failed");
      return;
    }
  }
}
BENCHMARK(BM_VerifyMLDSA65);

// ColdKeys are 4096 keys that differ from the fixture's in rho, as base64
// text: more than any key cache holds, so each call meets a key it has not
// kept. The fixture's signature is not valid under them, but verification
// does all its work (the signature decodes, A is expanded from the new rho,
// tr is hashed, the commitment is computed and compared), so the verdict to
// check is false.
constexpr int kColdKeys = 4096;

const std::vector<std::string>& ColdKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    std::vector<uint8_t> pk = GetFixture().pk;
    for (int i = 0; i < kColdKeys; ++i) {
      pk[0] = static_cast<uint8_t>(i);
      pk[1] = static_cast<uint8_t>(i >> 8);
      pk[2] ^= 0x5A;
      out.push_back(ToBase64(pk));
    }
    return out;
  }();
  return keys;
}

// The verifier as the service runs it, each call with a key it has not seen
// lately: a miss of the thread's cache, which expands the key into the entry
// it takes.
void BM_VerifyMLDSA65Cold(benchmark::State& state) {
  const Fixture& f = GetFixture();
  if (!f.ok) {
    state.SkipWithError("fixture does not verify");
    return;
  }
  const auto& keys = ColdKeys();
  MLDSA65Verifier v;
  size_t i = 0;
  for (auto _ : state) {
    const auto r = v.Verify(keys[i], f.sigText, f.msg);
    i = i + 1 == keys.size() ? 0 : i + 1;
    if (!r || *r) {
      state.SkipWithError("a foreign key verified, or did not decode");
      return;
    }
  }
}
BENCHMARK(BM_VerifyMLDSA65Cold);

// The verifier over the first N of the cold keys in turn: a set the cache
// holds (8), sets a little larger than it (96, 192: a key is admitted on
// its second miss and pushed out before its next turn) and a larger one.
void BM_VerifyMLDSA65KeysInTurn(benchmark::State& state) {
  const Fixture& f = GetFixture();
  if (!f.ok) {
    state.SkipWithError("fixture does not verify");
    return;
  }
  const auto& keys = ColdKeys();
  const size_t n = static_cast<size_t>(state.range(0));
  MLDSA65Verifier v;
  size_t i = 0;
  for (auto _ : state) {
    const auto r = v.Verify(keys[i], f.sigText, f.msg);
    i = i + 1 == n ? 0 : i + 1;
    if (!r || *r) {
      state.SkipWithError("a foreign key verified, or did not decode");
      return;
    }
  }
}
BENCHMARK(BM_VerifyMLDSA65KeysInTurn)->Arg(8)->Arg(96)->Arg(192)->Arg(512);

// The same keys through the verification the service ran before it kept
// keys: decode both texts, verify with nothing kept. What the Cold row is
// held against.
void BM_VerifyMLDSA65Uncached(benchmark::State& state) {
  const Fixture& f = GetFixture();
  if (!f.ok) {
    state.SkipWithError("fixture does not verify");
    return;
  }
  const auto& keys = ColdKeys();
  std::array<uint8_t, kPublicKeyBytes> pk;
  std::array<uint8_t, kSignatureBytes> sig;
  size_t i = 0;
  for (auto _ : state) {
    const auto a = decodeBase64OrHex(keys[i], pk);
    const auto b = decodeBase64OrHex(f.sigText, sig);
    i = i + 1 == keys.size() ? 0 : i + 1;
    if (!a || *a != pk.size() || !b || *b != sig.size()) {
      state.SkipWithError("texts not decoded");
      return;
    }
    if (verify(pk, sig, f.msg, std::span<const uint8_t>())) {
      state.SkipWithError("a foreign key verified");
      return;
    }
  }
}
BENCHMARK(BM_VerifyMLDSA65Uncached);

// The fixture's own key without the cache, for the warm row beside it.
void BM_VerifyMLDSA65UncachedSameKey(benchmark::State& state) {
  const Fixture& f = GetFixture();
  if (!f.ok) {
    state.SkipWithError("fixture does not verify");
    return;
  }
  std::array<uint8_t, kPublicKeyBytes> pk;
  std::array<uint8_t, kSignatureBytes> sig;
  for (auto _ : state) {
    const auto a = decodeBase64OrHex(f.pkText, pk);
    const auto b = decodeBase64OrHex(f.sigText, sig);
    if (!a || *a != pk.size() || !b || *b != sig.size()) {
      state.SkipWithError("texts not decoded");
      return;
    }
    if (!verify(pk, sig, f.msg, std::span<const uint8_t>())) {
      state.SkipWithError("verification failed");
      return;
    }
  }
}
BENCHMARK(BM_VerifyMLDSA65UncachedSameKey);

// Expanding a key into a cache entry, and hashing its bytes for the lookup.
void BM_MLDSA65ExpandPublicKey(benchmark::State& state) {
  const Fixture& f = GetFixture();
  static ExpandedPublicKey key;
  const std::span<const uint8_t, kPublicKeyBytes> pk(f.pk.data(),
                                                     kPublicKeyBytes);
  for (auto _ : state) {
    expandPublicKey(&key, pk);
    benchmark::DoNotOptimize(&key);
  }
}
BENCHMARK(BM_MLDSA65ExpandPublicKey);

void BM_MLDSA65KeyHash(benchmark::State& state) {
  const Fixture& f = GetFixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(KeyHash(42, f.pk));
  }
}
BENCHMARK(BM_MLDSA65KeyHash);

void BM_VerifyMLDSA65BadSignature(benchmark::State& state) {
  const Fixture& f = GetFixture();
  if (!f.ok) {
    state.SkipWithError("fixture does not verify");
    return;
  }
  // One bit of z flipped: decodes, passes the norm check, fails the hash.
  std::vector<uint8_t> bad = f.sig;
  bad[kCTildeBytes + 100] ^= 1;
  const std::string badText = ToBase64(bad);
  MLDSA65Verifier v;
  for (auto _ : state) {
    const auto r = v.Verify(f.pkText, badText, f.msg);
    if (!r || *r) {
      state.SkipWithError("bad signature not rejected");
      return;
    }
  }
}
BENCHMARK(BM_VerifyMLDSA65BadSignature);

// Decoding both texts into their fixed arrays, as Verify does first.
void BM_MLDSA65DecodeTexts(benchmark::State& state) {
  const Fixture& f = GetFixture();
  std::array<uint8_t, kPublicKeyBytes> pk;
  std::array<uint8_t, kSignatureBytes> sig;
  for (auto _ : state) {
    const auto a = decodeBase64OrHex(f.pkText, pk);
    const auto b = decodeBase64OrHex(f.sigText, sig);
    if (!a || *a != pk.size() || !b || *b != sig.size()) {
      state.SkipWithError("texts not decoded");
      return;
    }
    benchmark::DoNotOptimize(pk.data());
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_MLDSA65DecodeTexts);

void BM_MLDSA65ExpandA(benchmark::State& state) {
  const Fixture& f = GetFixture();
  static PolyVecL mat[kK];
  for (auto _ : state) {
    polyvecMatrixExpand(mat, f.pk.data());
    benchmark::DoNotOptimize(mat);
  }
}
BENCHMARK(BM_MLDSA65ExpandA);

void BM_MLDSA65Ntt(benchmark::State& state) {
  Poly p{};
  for (int i = 0; i < kN; ++i) {
    p.coeffs[i] = i * 31337 % kQ;
  }
  for (auto _ : state) {
    Poly a = p;
    polyNtt(&a);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_MLDSA65Ntt);

void BM_MLDSA65InvNtt(benchmark::State& state) {
  Poly p{};
  for (int i = 0; i < kN; ++i) {
    p.coeffs[i] = i * 31337 % kQ;
  }
  for (auto _ : state) {
    Poly a = p;
    polyInvnttToMont(&a);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_MLDSA65InvNtt);

void BM_MLDSA65Tr(benchmark::State& state) {
  const Fixture& f = GetFixture();
  uint8_t tr[kTrBytes];
  for (auto _ : state) {
    shake256(tr, sizeof(tr), f.pk.data(), f.pk.size());
    benchmark::DoNotOptimize(tr);
  }
}
BENCHMARK(BM_MLDSA65Tr);

void BM_KeccakF1600(benchmark::State& state) {
  uint64_t s[25] = {};
  const auto permute = kernels().keccakF1600;
  for (auto _ : state) {
    permute(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KeccakF1600);

void BM_KeccakF1600x4(benchmark::State& state) {
  alignas(32) uint64_t s[100] = {};
  const auto permute = kernels().keccakF1600x4;
  for (auto _ : state) {
    permute(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KeccakF1600x4);

}  // namespace
