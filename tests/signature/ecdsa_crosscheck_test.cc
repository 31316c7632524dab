#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <string>

#include "signature/ecdsa.h"
#include "signature/ecdsa_util.h"

namespace orvanta::signature {
namespace {

namespace json = boost::json;

struct CommandResult {
  int status = -1;
  std::string out;
};

// RunCommand runs `command` with sh and returns its exit status and standard
// output. Every command given here carries its own time limit.
CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
    result.out.append(buf, n);
  }
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Cases signed by an independent secp256k1 implementation (tools/
// ecdsa-crosscheck, random keys from a fixed seed, low and high S, both key
// forms, hex and base64, compact and DER, half tampered) must get the same
// verdict here.
TEST(ECDSACrossCheckTest, AgreesWithIndependentImplementation) {
  if (RunCommand("command -v node && command -v npm").status != 0) {
    GTEST_SKIP() << "node and npm are not installed: cross-check not run";
  }
  const std::filesystem::path dir =
      std::filesystem::path(ORVANTA_SOURCE_DIR) / "tools" / "ecdsa-crosscheck";
  const std::string cd = "cd '" + dir.string() + "' && ";
  if (!std::filesystem::exists(dir / "node_modules" / "@noble" / "curves")) {
    const CommandResult install = RunCommand(
        cd + "timeout 180 npm ci --no-audit --no-fund --loglevel=error 2>&1");
    if (install.status != 0) {
      if (RunCommand("timeout 30 npm ping 2>&1").status != 0) {
        GTEST_SKIP() << "npm registry unreachable: cross-check not run\n"
                     << install.out;
      }
      FAIL() << "npm ci failed with the registry reachable:\n" << install.out;
    }
  }

  constexpr int kCases = 240;
  const CommandResult made = RunCommand(
      cd + "timeout 120 node make_cases.mjs " + std::to_string(kCases));
  ASSERT_EQ(made.status, 0) << made.out;
  boost::system::error_code ec;
  const json::value doc = json::parse(made.out, ec);
  ASSERT_FALSE(ec) << ec.message();
  const json::array& cases = doc.as_array();
  ASSERT_EQ(cases.size(), static_cast<size_t>(kCases));

  const ECDSAVerifier verifier;
  int valid_cases = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const json::object& c = cases[i].as_object();
    const std::string key(c.at("publicKey").as_string());
    const std::string sig(c.at("signature").as_string());
    const std::string payload(c.at("payload").as_string());
    const bool want = c.at("valid").as_bool();
    valid_cases += want ? 1 : 0;
    SCOPED_TRACE("case " + std::to_string(i) + ": " + key + " " + sig +
                 " over " + payload);
    const auto got = verifier.Verify(key, sig, testing::AsBytes(payload));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, want);
  }
  // Both verdicts must be well represented, or the check says little.
  EXPECT_GE(valid_cases, kCases / 3);
  EXPECT_LE(valid_cases, kCases * 2 / 3);
}

}  // namespace
}  // namespace orvanta::signature
