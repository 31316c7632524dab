#ifndef ORVANTA_TESTS_SIGNATURE_MLDSA65_BACKENDS_H_
#define ORVANTA_TESTS_SIGNATURE_MLDSA65_BACKENDS_H_

// The kernel backends, for tests parameterised over them, and a fixture that
// switches to one for the length of a test. Every backend is listed on every
// machine; a test of one the CPU cannot run is skipped with a message, so the
// test list is the same everywhere and ctest shows what was left out.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "signature/mldsa65/kernels.h"

namespace orvanta::test {

struct Backend {
  std::string_view name;
  // get returns the backend's table, or nullptr where the CPU lacks it.
  const signature::mldsa65::Kernels* (*get)();
};

inline std::vector<Backend> AllBackends() {
  return {
      {"portable",
       []() -> const signature::mldsa65::Kernels* {
         return &signature::mldsa65::portableKernels();
       }},
      {"avx2", signature::mldsa65::avx2Kernels},
      {"avx512", signature::mldsa65::avx512Kernels},
  };
}

inline void PrintTo(const Backend& backend, std::ostream* os) {
  *os << backend.name;
}

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return std::string(info.param.name);
}

class BackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    backend_ = GetParam().get();
    if (backend_ == nullptr) {
      GTEST_SKIP() << "this CPU lacks the features of the " << GetParam().name
                   << " kernels: not tested";
    }
    saved_ = &signature::mldsa65::kernels();
    signature::mldsa65::setKernelsForTesting(*backend_);
  }
  void TearDown() override {
    if (saved_ != nullptr) {
      signature::mldsa65::setKernelsForTesting(*saved_);
    }
  }

  // backend is the table under test; valid once SetUp did not skip.
  const signature::mldsa65::Kernels& backend() const { return *backend_; }

 private:
  const signature::mldsa65::Kernels* backend_ = nullptr;
  const signature::mldsa65::Kernels* saved_ = nullptr;
};

}  // namespace orvanta::test

// Instantiates the TEST_Ps of `suite` once per backend.
#define ORVANTA_INSTANTIATE_BACKENDS(suite)                                 \
  INSTANTIATE_TEST_SUITE_P(                                                 \
      Backends, suite, ::testing::ValuesIn(::orvanta::test::AllBackends()), \
      ::orvanta::test::BackendName)

#endif  // ORVANTA_TESTS_SIGNATURE_MLDSA65_BACKENDS_H_
