#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/server_util.h"
#include "json/scanner.h"

// Boost.JSON is header-only here; its sources are built once for the
// binary, in the shared ECDSA helpers (signature/ecdsa_util.cc).

namespace orvanta::test {
namespace {

namespace json = boost::json;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string HexToText(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

struct Verdict {
  bool valid = false;
  std::string message;
};

// Verify posts one ECDSA request and returns the verdict of a 200 answer.
Verdict Verify(uint16_t port, std::string_view payload, std::string_view sig,
               std::string_view key) {
  const std::string body =
      std::string(R"({"signedMessage":{"payload":)") + std::string(payload) +
      R"(,"signature":")" + std::string(sig) +
      R"(","signatureType":"ecdsa","publicKey":")" + std::string(key) + "\"}}";
  const HttpResponse res = request(port, "POST", "/api/verify", body,
                                   {{"Content-Type", "application/json"}});
  EXPECT_EQ(res.status, 200) << res.body;
  boost::system::error_code ec;
  const json::value doc = json::parse(res.body, ec);
  if (ec || !doc.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << res.body;
    return {};
  }
  EXPECT_EQ(doc.at("signatureType").as_string(), "ecdsa");
  return {doc.at("valid").as_bool(),
          std::string(doc.at("message").as_string())};
}

class ECDSAEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ServerProcess::Start();
    ASSERT_NE(server_, nullptr);
  }
  std::unique_ptr<ServerProcess> server_;
};

// The Wycheproof cases whose message is a JSON text (such as 313233343030,
// the number 123400) go through the running service as the payload, with
// the signature as hex: 64-byte signatures get Wycheproof's verdict, the
// other sizes the signature parser's error.
TEST_F(ECDSAEndToEndTest, WycheproofCasesWithJSONMessages) {
  const std::string text = ReadFile(std::string(ORVANTA_TEST_DATA_DIR) +
                                    "/ecdsa_secp256k1_sha256_p1363_test.json");
  boost::system::error_code ec;
  const json::value doc = json::parse(text, ec);
  ASSERT_FALSE(ec) << ec.message();

  int sent = 0;
  for (const json::value& group : doc.at("testGroups").as_array()) {
    const std::string key(group.at("publicKey").at("uncompressed").as_string());
    for (const json::value& test : group.at("tests").as_array()) {
      const std::string payload = HexToText(test.at("msg").as_string());
      const auto end = orvanta::json::SkipValue(payload);
      if (payload.empty() || !end || *end != payload.size()) {
        continue;  // not a JSON text, so it cannot be sent as a payload
      }
      const std::string sig(test.at("sig").as_string());
      const bool want = test.at("result").as_string() == "valid";
      SCOPED_TRACE("tcId " + std::to_string(test.at("tcId").as_int64()));
      const Verdict got = Verify(server_->port(), payload, sig, key);
      EXPECT_EQ(got.valid, want);
      if (sig.size() == 128) {
        EXPECT_EQ(got.message,
                  want ? "Signature is valid" : "Signature is invalid");
      } else {
        const size_t bytes = sig.size() / 2;
        EXPECT_EQ(
            got.message,
            "failed to parse signature: invalid signature format "
            "(decoded " +
                std::to_string(bytes) + " bytes from " +
                std::to_string(sig.size()) +
                " chars, format detected as hex): " +
                (bytes < 8 ? "signature too short"
                           : "invalid DER signature: missing sequence marker"));
      }
      ++sent;
    }
  }
  EXPECT_GT(sent, 200);
}

// The committed request body, sent as it is, verifies.
TEST_F(ECDSAEndToEndTest, FixtureRequestVerifies) {
  const std::string body =
      ReadFile(std::string(ORVANTA_TEST_DATA_DIR) + "/ecdsa_request.json");
  ASSERT_FALSE(body.empty());
  const HttpResponse res = request(server_->port(), "POST", "/api/verify", body,
                                   {{"Content-Type", "application/json"}});
  ASSERT_EQ(res.status, 200) << res.body;
  boost::system::error_code ec;
  const json::value doc = json::parse(res.body, ec);
  ASSERT_FALSE(ec) << res.body;
  EXPECT_EQ(doc.at("valid").as_bool(), true) << res.body;
  EXPECT_EQ(doc.at("message").as_string(), "Signature is valid");
}

// A key error reaches the client whole, HTML-escaped by the JSON writer.
TEST_F(ECDSAEndToEndTest, KeyErrorText) {
  const std::string key = "04" + std::string(128, 'f');
  const std::string body =
      R"({"signedMessage":{"payload":1,"signature":"00","signatureType":"ecdsa","publicKey":")" +
      key + "\"}}";
  const HttpResponse res = request(server_->port(), "POST", "/api/verify", body,
                                   {{"Content-Type", "application/json"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("\"failed to parse public key: invalid public key "
                          "format: pubkey X parameter is \\u003e= to P\""),
            std::string::npos)
      << res.body;
}

}  // namespace
}  // namespace orvanta::test
