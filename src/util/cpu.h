#ifndef ORVANTA_UTIL_CPU_H_
#define ORVANTA_UTIL_CPU_H_

// The one place that asks the CPU which instruction sets it runs, for every
// choice between a portable and an ISA-specific implementation.

namespace orvanta {

// CpuFeatures names the instruction-set levels that the ISA-specific files
// are compiled for (see orvanta_module in CMakeLists.txt).
struct CpuFeatures {
  // avx2: AVX2, BMI1, BMI2 and POPCNT, what every *_avx2.cc file may use.
  bool avx2 = false;
  // avx512vl: avx2 and AVX-512F and AVX-512VL, what every *_avx512.cc file
  // may use.
  bool avx512vl = false;
  // avx512ifma: avx512vl and AVX-512 IFMA (52-bit multiply-add), what every
  // *_avx512ifma.cc file may use.
  bool avx512ifma = false;
};

// HostCpuFeatures returns what this CPU runs (and the kernel lets user code
// use), read on the first call and fixed afterwards. It is thread-safe and
// may be called from static initialisers. It never fails: a feature it
// cannot confirm counts as absent.
const CpuFeatures& HostCpuFeatures();

}  // namespace orvanta

#endif  // ORVANTA_UTIL_CPU_H_
