#ifndef ORVANTA_TESTS_SIGNATURE_MLDSA65_BACKENDS_H_
#define ORVANTA_TESTS_SIGNATURE_MLDSA65_BACKENDS_H_

// The kernel backends this machine can run, for tests parameterised over
// them, and a fixture that switches to one for the length of a test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signature/mldsa65/kernels.h"

namespace orvanta::testing {

inline std::vector<const signature::mldsa65::Kernels*> AvailableBackends() {
  std::vector<const signature::mldsa65::Kernels*> out = {
      &signature::mldsa65::portableKernels()};
  if (const auto* avx2 = signature::mldsa65::avx2Kernels()) {
    out.push_back(avx2);
  }
  if (const auto* avx512 = signature::mldsa65::avx512Kernels()) {
    out.push_back(avx512);
  }
  return out;
}

inline std::string BackendName(
    const ::testing::TestParamInfo<const signature::mldsa65::Kernels*>& info) {
  return std::string(info.param->name);
}

class BackendTest
    : public ::testing::TestWithParam<const signature::mldsa65::Kernels*> {
 protected:
  void SetUp() override {
    saved_ = &signature::mldsa65::kernels();
    signature::mldsa65::setKernelsForTesting(*GetParam());
  }
  void TearDown() override {
    signature::mldsa65::setKernelsForTesting(*saved_);
  }

 private:
  const signature::mldsa65::Kernels* saved_ = nullptr;
};

}  // namespace orvanta::testing

#endif  // ORVANTA_TESTS_SIGNATURE_MLDSA65_BACKENDS_H_
