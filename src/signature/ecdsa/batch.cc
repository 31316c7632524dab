#include "signature/ecdsa/batch.h"

#include <secp256k1.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "signature/crypto_backend.h"
#include "signature/ecdsa/curve.h"
#include "signature/ecdsa/lanes.h"
#include "signature/ecdsa/scalar.h"
#include "signature/ecdsa/verifier.h"
#include "util/cpu.h"

namespace orvanta::signature::ecdsa {

namespace {

// kMinLanes is the smallest group the lanes take: a batch costs about the
// same whatever its fill, and below this many jobs libsecp256k1 one by one
// is cheaper (bench/ecdsa_bench.cc, BM_ECDSABatch against
// BM_ECDSAVerifyJob).
constexpr size_t kMinLanes = 2;

constexpr std::string_view kIfmaName = "avx512ifma";
constexpr std::string_view kScalarName = "scalar";

std::atomic<bool> forced_scalar{false};

bool UseLanes() {
  static const bool lanes =
      SelectBatchKernel(std::getenv(kBackendEnv),
                        HostCpuFeatures().avx512ifma) == kIfmaName;
  return lanes && !forced_scalar.load(std::memory_order_relaxed);
}

// ToBytes32 writes `v` as 32 big-endian bytes when 0 < v < n (SEC 1 4.1.4
// step 1); otherwise returns false.
bool ToBytes32(const SignatureInteger& v, std::array<uint8_t, 32>& out) {
  const auto bytes = v.Bytes();
  const auto first = std::find_if(bytes.begin(), bytes.end(),
                                  [](uint8_t b) { return b != 0; });
  const size_t len = static_cast<size_t>(bytes.end() - first);
  if (len == 0 || len > out.size()) {
    return false;
  }
  out.fill(0);
  std::memcpy(out.data() + out.size() - len, &*first, len);
  return !AtLeast(out.data(), kGroupOrder);
}

// InOrder tells whether 0 < v < n.
bool InOrder(const std::array<uint8_t, 32>& v) {
  return std::any_of(v.begin(), v.end(), [](uint8_t b) { return b != 0; }) &&
         !AtLeast(v.data(), kGroupOrder);
}

SignatureInteger Integer(const std::array<uint8_t, 32>& v) {
  SignatureInteger i;
  std::memcpy(i.bytes.data(), v.data(), v.size());
  i.size = static_cast<uint8_t>(v.size());
  return i;
}

// Bits returns `width` bits of m from bit `pos` (zeros past bit 255).
unsigned Bits(const Scalar& m, int pos, int width) {
  unsigned __int128 w = 0;
  const int limb = pos / 64;
  if (limb < 4) {
    w = m.v[limb];
    if (limb + 1 < 4) {
      w |= static_cast<unsigned __int128>(m.v[limb + 1]) << 64;
    }
  }
  return static_cast<unsigned>(w >> (pos % 64)) & ((1u << width) - 1);
}

// Recode writes the magnitude s.m as `windows` signed digits of `bits` bits
// each, d in [1 - 2^(bits-1), 2^(bits-1)], their signs flipped where s is
// negative, to out[window * kLanes]. Returns false when the digits do not
// reach s.m (a carry left over).
bool Recode(const SignedScalar& s, int bits, int windows, int16_t* out) {
  const int half = 1 << (bits - 1);
  int carry = 0;
  for (int w = 0; w < windows; ++w) {
    int d = static_cast<int>(Bits(s.m, bits * w, bits)) + carry;
    carry = d > half ? 1 : 0;
    d -= carry << bits;
    out[w * kLanes] = static_cast<int16_t>(s.negative ? -d : d);
  }
  // Bits above the windows must be 0 too.
  const int covered = bits * windows;
  for (int pos = covered; pos < 256; pos += 8) {
    if (Bits(s.m, pos, 8) != 0) {
      return false;
    }
  }
  return carry == 0;
}

// FillLane sets lane `lane` of `in` from `job`, with w = 1 / s, and returns
// false when the lane cannot be run (flagged before the kernel).
bool FillLane(const EcdsaJob& job, const Scalar& w, int lane, LaneBatch& in) {
  // The key as libsecp256k1 holds it, affine: serializing it uncompressed
  // only normalizes and writes its coordinates (no inversion).
  std::array<uint8_t, 65> point;
  size_t len = point.size();
  if (!secp256k1_ec_pubkey_serialize(Secp256k1Context(), point.data(), &len,
                                     &job.key.point,
                                     SECP256K1_EC_UNCOMPRESSED)) {
    return false;
  }
  uint64_t limbs[5];
  FieldLimbs(point.data() + 1, limbs);
  for (int l = 0; l < 5; ++l) {
    in.qx[l][lane] = limbs[l];
  }
  FieldLimbs(point.data() + 33, limbs);
  for (int l = 0; l < 5; ++l) {
    in.qy[l][lane] = limbs[l];
  }

  // r, and r + n where that is below p.
  FieldLimbs(job.r.data(), limbs);
  for (int l = 0; l < 5; ++l) {
    in.r[l][lane] = limbs[l];
    in.rn[l][lane] = limbs[l];
  }
  std::array<uint8_t, 32> rn;
  int carry = 0;
  for (int i = 31; i >= 0; --i) {
    const int sum = job.r[i] + kGroupOrder[i] + carry;
    rn[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  if (carry == 0 && !AtLeast(rn.data(), kFieldPrime)) {
    FieldLimbs(rn.data(), limbs);
    for (int l = 0; l < 5; ++l) {
      in.rn[l][lane] = limbs[l];
    }
    in.rn_ok |= static_cast<uint8_t>(1u << lane);
  }

  // SEC 1 4.1.4 steps 4 and 5: e = digest mod n, u1 = e / s, u2 = r / s.
  const Scalar e = ScalarReduce(ScalarFromBytes(job.digest.data()));
  const Scalar u1 = ScalarMul(e, w);
  const Scalar u2 = ScalarMul(ScalarFromBytes(job.r.data()), w);
  SignedScalar k1, k2;
  SplitLambda(u2, k1, k2);
  bool ok = Recode(k1, kQWindowBits, kQWindows, &in.k1[0][lane]) &&
            Recode(k2, kQWindowBits, kQWindows, &in.k2[0][lane]);
  // |u1| < n / 2 < 2^255: its 32 windows of 8 bits are a's 16 then b's.
  int16_t g[2 * kGWindows][kLanes];
  ok = Recode(ScalarSigned(u1), kGWindowBits, 2 * kGWindows, &g[0][lane]) && ok;
  for (int i = 0; i < kGWindows; ++i) {
    in.a[i][lane] = g[i][lane];
    in.b[i][lane] = g[kGWindows + i][lane];
  }
  return ok;
}

}  // namespace

bool PrepareJob(const ECDSAPublicKey& key, const SignatureInteger& r,
                const SignatureInteger& s, std::span<const uint8_t, 32> digest,
                EcdsaJob& out) {
  if (!ToBytes32(r, out.r) || !ToBytes32(s, out.s)) {
    return false;
  }
  out.key = key;
  std::memcpy(out.digest.data(), digest.data(), out.digest.size());
  return true;
}

bool VerifyJobWithSecp256k1(const EcdsaJob& job) {
  return verifyWithSecp256k1(job.key, Integer(job.r), Integer(job.s),
                             job.digest);
}

bool VerifyOnLanes(std::span<const EcdsaJob> jobs, std::span<bool> verdicts,
                   std::span<bool> flagged) {
  const size_t count = jobs.size();
  if (!HostCpuFeatures().avx512ifma || count == 0 || count > kLanes ||
      verdicts.size() != count ||
      (!flagged.empty() && flagged.size() != count)) {
    return false;
  }
  // A lane past the jobs repeats the first job; its outcome is not read.
  const auto job = [&](int lane) -> const EcdsaJob& {
    return jobs[static_cast<size_t>(lane) < count ? lane : 0];
  };
  // A job with r or s outside [1, n - 1] (PrepareJob lets none through)
  // is left to libsecp256k1, which refuses it; its lane runs with s = 1, so
  // that the other lanes' inverses stay right.
  uint8_t unrun = 0;
  // Every lane's 1 / s from one inversion (Montgomery): prefix[i] =
  // s_0 ... s_i, then back from the inverse of the whole product.
  Scalar s[kLanes], prefix[kLanes], w[kLanes];
  for (int i = 0; i < kLanes; ++i) {
    const EcdsaJob& j = job(i);
    if (InOrder(j.r) && InOrder(j.s)) {
      s[i] = ScalarFromBytes(j.s.data());
    } else {
      s[i] = Scalar{{1, 0, 0, 0}};
      unrun |= static_cast<uint8_t>(1u << i);
    }
    prefix[i] = i == 0 ? s[0] : ScalarMul(prefix[i - 1], s[i]);
  }
  Scalar inv = ScalarInverse(prefix[kLanes - 1]);
  for (int i = kLanes - 1; i > 0; --i) {
    w[i] = ScalarMul(inv, prefix[i - 1]);
    inv = ScalarMul(inv, s[i]);
  }
  w[0] = inv;

  LaneBatch in{};
  for (int i = 0; i < kLanes; ++i) {
    if (!FillLane(job(i), w[i], i, in)) {
      unrun |= static_cast<uint8_t>(1u << i);
    }
  }
  LaneOutcome out{};
  ifma::VerifyLanes(in, out);
  for (size_t i = 0; i < count; ++i) {
    const bool again = (((out.flagged | unrun) >> i) & 1) != 0;
    verdicts[i] =
        again ? VerifyJobWithSecp256k1(jobs[i]) : ((out.valid >> i) & 1) != 0;
    if (!flagged.empty()) {
      flagged[i] = again;
    }
  }
  return true;
}

void VerifyBatch(std::span<const EcdsaJob> jobs, std::span<bool> verdicts) {
  const size_t total = std::min(jobs.size(), verdicts.size());
  const bool lanes = UseLanes();
  for (size_t at = 0; at < total; at += kLanes) {
    const size_t group = std::min<size_t>(kLanes, total - at);
    if (lanes && group >= kMinLanes &&
        VerifyOnLanes(jobs.subspan(at, group), verdicts.subspan(at, group))) {
      continue;
    }
    for (size_t i = at; i < at + group; ++i) {
      verdicts[i] = VerifyJobWithSecp256k1(jobs[i]);
    }
  }
}

std::string_view SelectBatchKernel(const char* env, bool cpu_has_ifma) {
  if (!cpu_has_ifma ||
      (env != nullptr && std::string_view(env) == kScalarName)) {
    return kScalarName;
  }
  return kIfmaName;
}

void InitBatchKernel() {
  if (UseLanes()) {
    ifma::BuildTables();
  }
}

std::string_view BatchKernelName() {
  return UseLanes() ? kIfmaName : kScalarName;
}

void ForceScalarForTesting(bool force) {
  forced_scalar.store(force, std::memory_order_relaxed);
}

}  // namespace orvanta::signature::ecdsa
