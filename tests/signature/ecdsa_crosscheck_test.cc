#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "npm_harness.h"
#include "signature/ecdsa/verifier.h"
#include "signature/ecdsa_util.h"

namespace orvanta::signature {
namespace {

namespace json = boost::json;

// Cases signed by an independent secp256k1 implementation (tools/
// ecdsa-crosscheck, random keys from a fixed seed, low and high S, both key
// forms, hex and base64, compact and DER, half tampered) must get the same
// verdict here.
TEST(ECDSACrossCheckTest, AgreesWithIndependentImplementation) {
  ORVANTA_REQUIRE_NPM_TOOLS(npm);
  constexpr int kCases = 240;
  const orvanta::test::ToolResult made = orvanta::test::RunNodeTool(
      npm, "ecdsa-crosscheck", "make_cases.mjs", std::to_string(kCases));
  ASSERT_EQ(made.status, 0) << made.err;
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
    const auto got = verifier.Verify(key, sig, test::AsBytes(payload));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, want);
  }
  // Both verdicts must be well represented, or the check says little.
  EXPECT_GE(valid_cases, kCases / 3);
  EXPECT_LE(valid_cases, kCases * 2 / 3);
}

// Only these codes count as an unreachable registry and skip the
// cross-checks; any other npm failure fails them.
TEST(NpmHarnessTest, NetworkErrorCodes) {
  struct Case {
    std::string output;
    std::string want;
  };
  const Case cases[] = {
      {"npm error code ENOTFOUND\nnpm error syscall getaddrinfo", "ENOTFOUND"},
      {"npm ERR! code EAI_AGAIN\n", "EAI_AGAIN"},
      {"npm error code ECONNREFUSED\nnpm error errno ECONNREFUSED",
       "ECONNREFUSED"},
      {"npm error code ETIMEDOUT", "ETIMEDOUT"},
      {"npm error code ERR_SOCKET_TIMEOUT", "ERR_SOCKET_TIMEOUT"},
      {"npm error code EINTEGRITY\nnpm error sha512-... integrity checksum "
       "failed",
       ""},
      {"npm error code E404\nnpm error 404 Not Found", ""},
      {"npm error code ENOTDIR\nnpm error syscall mkdir", ""},
      {"npm error code EUSAGE\nnpm error `npm ci` can only install with an "
       "existing package-lock.json",
       ""},
      // The code must be the whole word npm printed.
      {"npm error code ECONNREFUSEDX", ""},
      {"a log line mentioning ENOTFOUND", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvanta::test::NpmNetworkError(c.output), c.want) << c.output;
  }
}

}  // namespace
}  // namespace orvanta::signature
