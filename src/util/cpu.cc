#include "util/cpu.h"

namespace orvanta {

const CpuFeatures& HostCpuFeatures() {
  static const CpuFeatures features = [] {
    // Among the static initialisers the CPU model may not be read yet.
    __builtin_cpu_init();
    CpuFeatures f;
    f.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
             __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    f.avx512vl = f.avx2 && __builtin_cpu_supports("avx512f") &&
                 __builtin_cpu_supports("avx512vl");
    f.avx512ifma = f.avx512vl && __builtin_cpu_supports("avx512ifma");
    return f;
  }();
  return features;
}

}  // namespace orvanta
