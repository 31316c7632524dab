// Reading a typical ML-DSA-65 request body and writing its answer.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/scanner.h"
#include "json/writer.h"

namespace {

std::string Base64(const std::vector<uint8_t>& b) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t w = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    for (int sh = 18; sh >= 0; sh -= 6) {
      s.push_back(kAlphabet[w >> sh & 0x3F]);
    }
  }
  if (i + 1 == b.size()) {
    const uint32_t w = b[i] << 16;
    s.push_back(kAlphabet[w >> 18 & 0x3F]);
    s.push_back(kAlphabet[w >> 12 & 0x3F]);
    s.append("==");
  } else if (i + 2 == b.size()) {
    const uint32_t w = b[i] << 16 | b[i + 1] << 8;
    s.push_back(kAlphabet[w >> 18 & 0x3F]);
    s.push_back(kAlphabet[w >> 12 & 0x3F]);
    s.push_back(kAlphabet[w >> 6 & 0x3F]);
    s.push_back('=');
  }
  return s;
}

std::vector<uint8_t> FixedBytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) {
    b[i] = static_cast<uint8_t>(i * 131 + seed);
  }
  return b;
}

// MLDSA65Body is a request as a client sends it: a small payload object, a
// 3309-byte signature (4412 base64 characters) and a 1952-byte key (2604).
// With escapedSlashes every "/" of the two texts is written "\/", as some
// JSON encoders do, so that both need decoding.
std::string MLDSA65Body(bool escapedSlashes = false) {
  const auto text = [escapedSlashes](const std::string& b64) {
    if (!escapedSlashes) {
      return b64;
    }
    std::string s;
    for (const char c : b64) {
      if (c == '/') {
        s.push_back('\\');
      }
      s.push_back(c);
    }
    return s;
  };
  return "{\n  \"signedMessage\": {\n"
         "    \"payload\": {\"orderId\": \"A-10293\", \"amount\": 125.50, "
         "\"currency\": \"EUR\", \"items\": [{\"sku\": \"X1\", \"qty\": 2}], "
         "\"note\": \"caf\\u00e9 \\\"special\\\"\"},\n"
         "    \"signature\": \"" +
         text(Base64(FixedBytes(3309, 7))) +
         "\",\n"
         "    \"signatureType\": \"ml-dsa65\",\n"
         "    \"publicKey\": \"" +
         text(Base64(FixedBytes(1952, 11))) + "\"\n  }\n}\n";
}

// ReadBody reads the ML-DSA-65 request, its texts escaped or not, in a loop.
void ReadBody(benchmark::State& state, bool escaped) {
  const std::string body = MLDSA65Body(escaped);
  for (auto _ : state) {
    auto req = orvanta::json::ReadVerificationRequest(body);
    if (!req || req->SignedMessage.Signature.size() != 4412 ||
        req->SignedMessage.PublicKey.size() != 2604) {
      state.SkipWithError("request not read");
      break;
    }
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_ReadVerificationRequest(benchmark::State& state) {
  ReadBody(state, false);
}
BENCHMARK(BM_ReadVerificationRequest);

// The same request with its texts escaped, so that the reader decodes them.
void BM_ReadVerificationRequestEscaped(benchmark::State& state) {
  ReadBody(state, true);
}
BENCHMARK(BM_ReadVerificationRequestEscaped);

// The skipping scanner alone, for the cost of validation without the copies.
void BM_SkipValue(benchmark::State& state) {
  const std::string body = MLDSA65Body();
  for (auto _ : state) {
    auto end = orvanta::json::SkipValue(body);
    if (!end) {
      state.SkipWithError("value not scanned");
      break;
    }
    benchmark::DoNotOptimize(end);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_SkipValue);

void BM_WriteVerificationResponse(benchmark::State& state) {
  const orvanta::types::VerificationResponse resp{false, "Signature is invalid",
                                                  "ml-dsa65"};
  for (auto _ : state) {
    std::string out = orvanta::json::Marshal(resp);
    if (out.size() != 89) {
      state.SkipWithError("unexpected body size");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteVerificationResponse);

}  // namespace
