// Cross-check against an independent ML-DSA-65 signer: tools/mldsa-crosscheck
// makes valid and tampered cases with their verdicts, and our core must
// agree on every one. Needs node and the npm registry; skipped without them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "signature/mldsa65/backends.h"
#include "signature/mldsa65/params.h"
#include "signature/mldsa65/vectors.h"
#include "signature/mldsa65/verify.h"

namespace orvanta::signature::mldsa65 {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::HexBytes;

// Runs a shell command; true when it exits with status 0.
bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

class CrosscheckTest : public orvanta::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    std::string tmpl =
        (fs::temp_directory_path() / "orvanta-crosscheck-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    BackendTest::TearDown();
  }

  fs::path dir_;
};

TEST_P(CrosscheckTest, AgreesWithIndependentSigner) {
  if (!Shell("command -v node >/dev/null 2>&1 && command -v npm >/dev/null "
           "2>&1")) {
    GTEST_SKIP() << "node or npm not installed: cross-check not run";
  }
  const fs::path tool =
      fs::path(ORVANTA_SOURCE_DIR) / "tools" / "mldsa-crosscheck";
  for (const char* f : {"package.json", "package-lock.json", "gen.mjs"}) {
    std::error_code ec;
    fs::copy_file(tool / f, dir_ / f, ec);
    ASSERT_FALSE(ec) << "copy " << f << ": " << ec.message();
  }
  const std::string cd = "cd '" + dir_.string() + "' && ";
  if (!Shell(cd + "timeout 120 npm ci --no-audit --no-fund --loglevel=error "
                ">npm.log 2>&1")) {
    GTEST_SKIP() << "npm ci failed (registry unreachable?): cross-check not "
                    "run; see npm's output in a rerun";
  }
  ASSERT_TRUE(Shell(cd + "timeout 120 node gen.mjs cases 200 >cases.json"))
      << "the case generator failed";

  auto doc = orvanta::testing::ReadJsonFile((dir_ / "cases.json").string());
  ASSERT_TRUE(doc.has_value()) << "cases.json does not parse";
  int valid = 0;
  int invalid = 0;
  for (const auto& c : doc->items) {
    const std::string name = c.Find("name")->text;
    SCOPED_TRACE(name);
    const auto pk = HexBytes(c.Find("pk")->text);
    const auto sig = HexBytes(c.Find("sig")->text);
    const auto msg = HexBytes(c.Find("msg")->text);
    const auto ctx = HexBytes(c.Find("ctx")->text);
    const bool expected = c.Find("expected")->boolean;
    ASSERT_EQ(pk.size(), kPublicKeyBytes);
    ASSERT_EQ(sig.size(), kSignatureBytes);
    EXPECT_EQ(verify(std::span<const uint8_t, kPublicKeyBytes>(pk.data(),
                                                               kPublicKeyBytes),
                     std::span<const uint8_t, kSignatureBytes>(sig.data(),
                                                               kSignatureBytes),
                     msg, ctx),
              expected);
    (expected ? valid : invalid) += 1;
  }
  EXPECT_GE(valid, 200);
  EXPECT_GE(invalid, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, CrosscheckTest,
    ::testing::ValuesIn(orvanta::testing::AvailableBackends()),
    orvanta::testing::BackendName);

}  // namespace
}  // namespace orvanta::signature::mldsa65
