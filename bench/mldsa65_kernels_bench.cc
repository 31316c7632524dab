// Each ML-DSA-65 kernel on every backend this CPU runs, side by side:
// BM_<Kernel>/<backend>.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "signature/mldsa65/kernels.h"

namespace {

using orvanta::signature::mldsa65::Kernels;

constexpr int32_t kQ = 8380417;

// The struct is 1024 bytes, a multiple of its alignment, so an array of Poly has no padding and a
// pointer to c steps exactly from one polynomial to the next. BM_PointwiseAccMontgomery relies on
// this when it passes &a[0].c.
struct alignas(32) Poly {
  int32_t c[256];
};

// Both bounds are inclusive. The seed is fixed by the caller, so every backend is timed on the
// same coefficients.
Poly RandomPoly(uint64_t seed, int32_t lo, int32_t hi) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int32_t> d(lo, hi);
  Poly p;
  for (auto& v : p.c) {
    v = d(rng);
  }
  return p;
}

void BM_KeccakF1600(benchmark::State& state, const Kernels* k) {
  // Each permutation works on the output of the one before, so the state is set up once, outside
  // the timed loop.
  uint64_t s[25] = {1};
  for (auto _ : state) {
    k->keccakF1600(s);
    benchmark::DoNotOptimize(s);
  }
}

void BM_KeccakF1600x4(benchmark::State& state, const Kernels* k) {
  alignas(32) uint64_t s[100] = {1, 2, 3, 4};
  for (auto _ : state) {
    k->keccakF1600x4(s);
    benchmark::DoNotOptimize(s);
  }
}

// The NTTs run in place, so each iteration starts again from a copy of an
// input within the contract (|a_i| < q); the copy is in both backends'
// figures.
void BM_Ntt(benchmark::State& state, const Kernels* k) {
  const Poly in = RandomPoly(1, -(kQ - 1), kQ - 1);
  Poly p;
  for (auto _ : state) {
    std::memcpy(p.c, in.c, sizeof p.c);
    k->ntt(p.c);
    benchmark::DoNotOptimize(p);
  }
}

void BM_InvNttToMont(benchmark::State& state, const Kernels* k) {
  const Poly in = RandomPoly(2, -(kQ - 1), kQ - 1);
  Poly p;
  for (auto _ : state) {
    std::memcpy(p.c, in.c, sizeof p.c);
    k->invnttToMont(p.c);
    benchmark::DoNotOptimize(p);
  }
}

void BM_PointwiseMontgomery(benchmark::State& state, const Kernels* k) {
  const Poly a = RandomPoly(3, 0, kQ - 1);
  // 16 * kQ is 134086672, so these bounds fit an int32_t, and a product with a coefficient of a
  // stays below 16 * q^2 in magnitude.
  const Poly b = RandomPoly(4, -16 * kQ + 1, 16 * kQ - 1);
  Poly c;
  for (auto _ : state) {
    k->pointwiseMontgomery(c.c, a.c, b.c);
    benchmark::DoNotOptimize(c);
  }
}

// l = 5: one row of A times z.
void BM_PointwiseAccMontgomery(benchmark::State& state, const Kernels* k) {
  Poly a[5];
  Poly b[5];
  // Five products sum to less than 80 * q^2 in magnitude. As 80 * q = 670433360 is below 2^31, the
  // sum stays within the q * 2^31 that a Montgomery reduction accepts.
  for (int j = 0; j < 5; ++j) {
    a[j] = RandomPoly(10 + j, 0, kQ - 1);
    b[j] = RandomPoly(20 + j, -16 * kQ + 1, 16 * kQ - 1);
  }
  Poly c;
  for (auto _ : state) {
    k->pointwiseAccMontgomery(c.c, &a[0].c, &b[0].c, 5);
    benchmark::DoNotOptimize(c);
  }
}

// One polynomial of ExpandA: 256 coefficients from five SHAKE128 blocks.
void BM_RejUniform(benchmark::State& state, const Kernels* k) {
  // 840 bytes give 280 three-byte candidates, 24 more than needed, which leaves room for the few
  // that are rejected for being q or above.
  std::vector<uint8_t> buf(5 * 168);
  std::mt19937_64 rng(5);
  for (auto& v : buf) {
    v = static_cast<uint8_t>(rng());
  }
  Poly a;
  for (auto _ : state) {
    const unsigned n =
        k->rejUniform(a.c, 256, buf.data(), static_cast<unsigned>(buf.size()));
    if (n != 256) {
      state.SkipWithError("rejUniform returned too few coefficients");
      break;
    }
    benchmark::DoNotOptimize(a);
  }
}

int RegisterAll() {
  std::vector<const Kernels*> backends = {
      &orvanta::signature::mldsa65::portableKernels()};
  if (const Kernels* avx2 = orvanta::signature::mldsa65::avx2Kernels()) {
    backends.push_back(avx2);
  }
  // A null table means the backend is left out, so its rows are not registered at all.
  if (const Kernels* avx512 = orvanta::signature::mldsa65::avx512Kernels()) {
    backends.push_back(avx512);
  }
  struct Entry {
    const char* name;
    void (*fn)(benchmark::State&, const Kernels*);
  };
  const Entry entries[] = {
      {"BM_KeccakF1600", BM_KeccakF1600},
      {"BM_KeccakF1600x4", BM_KeccakF1600x4},
      {"BM_Ntt", BM_Ntt},
      {"BM_InvNttToMont", BM_InvNttToMont},
      {"BM_PointwiseMontgomery", BM_PointwiseMontgomery},
      {"BM_PointwiseAccMontgomery", BM_PointwiseAccMontgomery},
      {"BM_RejUniform", BM_RejUniform},
  };
  for (const Entry& e : entries) {
    // Backends form the inner loop so that the rows of one kernel are listed together.
    for (const Kernels* k : backends) {
      const std::string name = std::string(e.name) + "/" + std::string(k->name);
      // The benchmark runs after this function has returned and uses k then, so the tables must
      // outlive the local vector, which holds only pointers to them.
      benchmark::RegisterBenchmark(name.c_str(), e.fn, k);
    }
  }
  return 0;
}

// Initializing this constant registers the rows before main runs, as the BENCHMARK macro would,
// but with a set of backends chosen at run time.
const int kRegistered = RegisterAll();

}  // namespace
