// Many ECDSA verifies at once over many connections, some pipelined: the
// loops verify them in batches, and every answer, log line and count is
// the one a verify on its own gives.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/server_util.h"
#include "signature/ecdsa_util.h"

namespace orvanta::test {
namespace {

namespace sigtest = signature::test;

// Ask is one verify request and the answer it must get.
struct Ask {
  std::string body;
  std::string want;    // the whole answer body
  std::string result;  // valid, invalid or error: its count in the metrics
};

std::string VerifyBody(std::string_view payload, std::string_view sig,
                       std::string_view key) {
  return std::string(R"({"signedMessage":{"payload":)") + std::string(payload) +
         R"(,"signature":")" + std::string(sig) +
         R"(","signatureType":"ecdsa","publicKey":")" + std::string(key) +
         "\"}}";
}

std::string Answer(bool valid, std::string_view message) {
  return std::string("{\n  \"valid\": ") + (valid ? "true" : "false") +
         ",\n  \"message\": \"" + std::string(message) +
         "\",\n  \"signatureType\": \"ecdsa\"\n}\n";
}

// MakeAsk makes the `i`th request: mostly valid and invalid signatures by
// a few keys, with now and then one the texts decide (a key that does not
// decode, r out of range), answered without the batch.
Ask MakeAsk(int i) {
  const auto key = sigtest::MakeKey(static_cast<uint8_t>(1 + i % 5));
  const std::string payload = "{\"n\": " + std::to_string(i) + "}";
  auto sig = sigtest::SignCompact(key, sigtest::AsBytes(payload));
  const std::string keyHex = sigtest::ToHex(key.compressed);
  switch (i % 7) {
    case 3:
      sig[40] ^= 1;  // s one bit off
      return {VerifyBody(payload, sigtest::ToHex(sig), keyHex),
              Answer(false, "Signature is invalid"), "invalid"};
    case 5:
      return {VerifyBody(payload, sigtest::ToHex(sig),
                         sigtest::ToHex(sigtest::MakeKey(9).compressed)),
              Answer(false, "Signature is invalid"), "invalid"};
    case 6:
      if (i % 2 == 0) {
        return {VerifyBody(payload, sigtest::ToHex(sig),
                           "04ff"),  // base64: 3 bytes
                Answer(false,
                       "failed to parse public key: invalid public key "
                       "format: invalid pub key length 3"),
                "error"};
      }
      std::fill(sig.begin(), sig.begin() + 32, 0);  // r = 0
      return {VerifyBody(payload, sigtest::ToHex(sig), keyHex),
              Answer(false, "Signature is invalid"), "invalid"};
    default:
      return {VerifyBody(payload, sigtest::ToHex(sig), keyHex),
              Answer(true, "Signature is valid"), "valid"};
  }
}

std::string Post(const Ask& ask) {
  return "POST /api/verify HTTP/1.1\r\nHost: x\r\nContent-Type: "
         "application/json\r\nContent-Length: " +
         std::to_string(ask.body.size()) + "\r\n\r\n" + ask.body;
}

// Sample returns the value of the exposition line that starts with
// `series` and a space, or -1.
double Sample(const std::string& text, const std::string& series) {
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) {
    return -1;
  }
  return std::stod(text.substr(at + series.size() + 2));
}

TEST(ECDSABatchEndToEndTest, ManyVerifiesAtOnceGetEachItsOwnAnswer) {
  const uint16_t metricsPort = FreePort();
  StartOptions opts;
  opts.env["ORVANTA_METRICS_PORT"] = std::to_string(metricsPort);
  auto server = ServerProcess::Start(opts);
  ASSERT_NE(server, nullptr);

  // 64 connections; every fourth sends 6 requests pipelined in one write.
  constexpr int kConnections = 64;
  std::vector<Connection> conns;
  std::vector<std::vector<Ask>> asks(kConnections);
  int n = 0;
  for (int c = 0; c < kConnections; ++c) {
    auto conn = Connection::Open(server->port());
    ASSERT_TRUE(conn) << conn.error().message;
    conns.push_back(std::move(*conn));
    for (int k = 0; k < (c % 4 == 0 ? 6 : 1); ++k) {
      asks[c].push_back(MakeAsk(n++));
    }
  }
  // Everything is sent before anything is read, for three rounds, so the
  // loops find many requests ready in one turn.
  std::map<std::string, int> results;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int c = 0; c < kConnections; ++c) {
      std::string bytes;
      for (const Ask& ask : asks[c]) {
        bytes += Post(ask);
      }
      ASSERT_TRUE(conns[c].Send(bytes)) << c;
    }
    for (int c = 0; c < kConnections; ++c) {
      for (size_t k = 0; k < asks[c].size(); ++k) {
        auto res = conns[c].ReadResponse();
        ASSERT_TRUE(res) << c << "/" << k << ": " << res.error().message;
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->header("Content-Type"), "application/json");
        EXPECT_EQ(res->header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(res->body, asks[c][k].want) << c << "/" << k;
        ++results[asks[c][k].result];
      }
    }
  }
  const int total = 3 * n;
  EXPECT_GT(results["valid"], 0);
  EXPECT_GT(results["invalid"], 0);
  EXPECT_GT(results["error"], 0);

  // One access-log line a request, for its own client, and a "Verification
  // error" line for each error; the lines of a turn go out at its end.
  std::map<std::string, int> linesByPeer;
  int verifyLines = 0;
  int errorLines = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    verifyLines = 0;
    errorLines = 0;
    linesByPeer.clear();
    for (const std::string& line : server->logLines()) {
      const size_t at = line.find(" POST /api/verify 127.0.0.1:");
      if (at != std::string::npos) {
        ++verifyLines;
        const size_t peer = at + 18;
        const std::string rest = line.substr(peer);
        ++linesByPeer[rest.substr(0, rest.find(' '))];
        EXPECT_NE(rest.find(" 200 "), std::string::npos) << line;
      } else if (line.find(" Verification error: failed to parse public "
                           "key: ") != std::string::npos) {
        ++errorLines;
      }
    }
    if (verifyLines >= total) {
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(verifyLines, total);
  EXPECT_EQ(errorLines, results["error"]);
  for (int c = 0; c < kConnections; ++c) {
    const std::string peer =
        "127.0.0.1:" + std::to_string(conns[c].localPort());
    EXPECT_EQ(linesByPeer[peer], 3 * static_cast<int>(asks[c].size())) << peer;
  }

  const HttpResponse scrape = request(metricsPort, "GET", "/metrics");
  ASSERT_EQ(scrape.status, 200);
  const std::string& m = scrape.body;
  EXPECT_EQ(
      Sample(m, R"(orvanta_http_requests_total{route="verify",code="200"})"),
      total);
  EXPECT_EQ(
      Sample(m, R"(orvanta_request_duration_seconds_count{route="verify"})"),
      total);
  for (const char* result : {"valid", "invalid", "error"}) {
    EXPECT_EQ(
        Sample(
            m,
            std::string(
                R"(orvanta_verifications_total{algorithm="ecdsa",result=")") +
                result + "\"}"),
        results[result])
        << result;
  }
}

}  // namespace
}  // namespace orvanta::test
