#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "signature/ecdsa/verifier.h"
#include "signature/ecdsa_util.h"

namespace orvanta::signature {
namespace {

using test::FromHex;
using test::ToHex;

namespace json = boost::json;

std::string Str(const json::value& v, std::string_view key) {
  return std::string(v.as_object().at(key).as_string());
}

// Every case of the Wycheproof P1363 file, with the key sent as uncompressed
// hex and as compressed hex. Signatures are sent as hex. A 64-byte
// signature must give Wycheproof's verdict: its high-S cases are labelled
// valid and are valid here too. The other lengths (2 to 82 bytes, none of
// them 63 to 65) take the DER-style path, where their first byte is never
// 0x30, so each must fail with the matching parse error.
TEST(ECDSAWycheproofTest, P1363Vectors) {
  const std::string text =
      test::ReadFile(std::string(ORVANTA_TEST_DATA_DIR) +
                     "/ecdsa_secp256k1_sha256_p1363_test.json");
  boost::system::error_code ec;
  const json::value doc = json::parse(text, ec);
  ASSERT_FALSE(ec) << ec.message();

  const ECDSAVerifier verifier;
  int compact = 0;
  int other = 0;
  for (const json::value& group : doc.at("testGroups").as_array()) {
    const std::string uncompressed = Str(group.at("publicKey"), "uncompressed");
    const std::vector<uint8_t> point = FromHex(uncompressed);
    ASSERT_EQ(point.size(), 65u);
    const std::string compressed =
        std::string((point[64] & 1) ? "03" : "02") + uncompressed.substr(2, 64);

    for (const json::value& test : group.at("tests").as_array()) {
      const std::string sig = Str(test, "sig");
      const std::string result = Str(test, "result");
      const std::vector<uint8_t> msg = FromHex(Str(test, "msg"));
      const std::vector<uint8_t> sig_bytes = FromHex(sig);
      SCOPED_TRACE("tcId " + std::to_string(test.at("tcId").as_int64()));
      ASSERT_TRUE(result == "valid" || result == "invalid") << result;

      std::string want;
      if (sig_bytes.size() == 64) {
        want = result == "valid" ? "true" : "false";
        ++compact;
      } else {
        ASSERT_FALSE(sig_bytes.size() >= 63 && sig_bytes.size() <= 65);
        ASSERT_TRUE(sig_bytes.size() < 8 || sig_bytes[0] != 0x30);
        EXPECT_EQ(result, "invalid");
        want =
            "error: failed to parse signature: invalid signature format "
            "(decoded " +
            std::to_string(sig_bytes.size()) + " bytes from " +
            std::to_string(sig.size()) + " chars, format detected as hex): " +
            (sig_bytes.size() < 8
                 ? "signature too short"
                 : "invalid DER signature: missing sequence marker");
        ++other;
      }
      for (const std::string& key : {uncompressed, compressed}) {
        const auto got = verifier.Verify(key, sig, msg);
        EXPECT_EQ(
            got ? (*got ? "true" : "false") : "error: " + got.error().message,
            want)
            << key;
      }
    }
  }
  EXPECT_GT(compact, 0);
  EXPECT_EQ(compact + other, doc.at("numberOfTests").as_int64());
}

}  // namespace
}  // namespace orvanta::signature
