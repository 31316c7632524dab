#include "util/cpu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace orvanta {
namespace {

// CpuInfoFlags reads the flags of the first processor in /proc/cpuinfo, the
// kernel's own account of what user code may run.
std::set<std::string> CpuInfoFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) == 0) {
      std::istringstream words(line.substr(line.find(':') + 1));
      std::set<std::string> flags;
      for (std::string w; words >> w;) {
        flags.insert(w);
      }
      return flags;
    }
  }
  return {};
}

TEST(HostCpuFeaturesTest, AgreesWithTheKernel) {
  const auto flags = CpuInfoFlags();
  if (flags.empty()) {
    GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  }
  const auto has = [&](const char* f) { return flags.count(f) != 0; };
  const bool avx2 = has("avx2") && has("bmi1") && has("bmi2") && has("popcnt");
  const CpuFeatures& cpu = HostCpuFeatures();
  EXPECT_EQ(cpu.avx2, avx2);
  EXPECT_EQ(cpu.avx512vl, avx2 && has("avx512f") && has("avx512vl"));
  EXPECT_EQ(cpu.avx512ifma, cpu.avx512vl && has("avx512ifma"));
  // Read once: every call returns the same object.
  EXPECT_EQ(&HostCpuFeatures(), &cpu);
}

}  // namespace
}  // namespace orvanta
