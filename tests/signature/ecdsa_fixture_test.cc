#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <string>

#include "signature/ecdsa/verifier.h"
#include "signature/ecdsa_util.h"

namespace orvanta::signature {
namespace {

namespace json = boost::json;

// RawMember returns the raw text of the object value of `key` in `body`, by
// brace matching (the fixture's payload has no braces inside strings).
std::string RawMember(const std::string& body, const std::string& key) {
  const std::string marker = "\"" + key + "\":";
  size_t start = body.find(marker);
  if (start == std::string::npos) {
    return "";
  }
  start += marker.size();
  int depth = 0;
  for (size_t i = start; i < body.size(); ++i) {
    depth += body[i] == '{' ? 1 : body[i] == '}' ? -1 : 0;
    if (depth == 0) {
      return body.substr(start, i + 1 - start);
    }
  }
  return "";
}

// The committed request body is exactly what tools/make_ecdsa_fixture
// writes, and its signature verifies over its raw payload text.
TEST(ECDSAFixtureTest, CommittedRequestIsCurrentAndVerifies) {
  const std::string committed = test::ReadFile(
      std::string(ORVANTA_TEST_DATA_DIR) + "/ecdsa_request.json");

  FILE* pipe = popen(ORVANTA_ECDSA_FIXTURE_TOOL, "r");
  ASSERT_NE(pipe, nullptr);
  std::string generated;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
    generated.append(buf, n);
  }
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(committed, generated);

  boost::system::error_code ec;
  const json::value doc = json::parse(committed, ec);
  ASSERT_FALSE(ec) << ec.message();
  const json::object& msg = doc.at("signedMessage").as_object();
  EXPECT_EQ(msg.at("signatureType").as_string(), "ecdsa");
  const std::string key(msg.at("publicKey").as_string());
  const std::string sig(msg.at("signature").as_string());
  EXPECT_EQ(key.size(), 66u);
  const std::string payload = RawMember(committed, "payload");
  ASSERT_FALSE(payload.empty());

  const ECDSAVerifier verifier;
  const auto valid = verifier.Verify(key, sig, test::AsBytes(payload));
  ASSERT_TRUE(valid) << valid.error().message;
  EXPECT_TRUE(*valid);
  const auto other = verifier.Verify(key, sig, test::AsBytes(payload + " "));
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_FALSE(*other);
}

}  // namespace
}  // namespace orvanta::signature
