// The verification API against the running server binary, over raw HTTP.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/server_util.h"
#include "signature/verifier.h"
#include "types/types.h"

namespace orvanta::test {
namespace {

// A file that cannot be opened reads as an empty string, with no error, so callers notice only
// when the text turns out unusable.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// HexToBase64 re-encodes a hex text as padded base64.
std::string HexToBase64(std::string_view hex) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> b;
  // Takes two digits a byte. An odd last digit is dropped, and std::stoi throws when a pair does
  // not start with a hex digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  std::string s;
  for (size_t i = 0; i < b.size(); i += 3) {
    const size_t n = std::min<size_t>(3, b.size() - i);
    // Packs up to three bytes into 24 bits, with zeros for missing ones, then cuts them into four
    // 6-bit indexes. The single byte 4d gives 0x4D0000, indexes 19 and 16, and so "TQ==".
    uint32_t w = b[i] << 16;
    w |= n > 1 ? b[i + 1] << 8 : 0;
    w |= n > 2 ? b[i + 2] : 0;
    s.push_back(kAlphabet[w >> 18 & 0x3F]);
    s.push_back(kAlphabet[w >> 12 & 0x3F]);
    s.push_back(n > 1 ? kAlphabet[w >> 6 & 0x3F] : '=');
    s.push_back(n > 2 ? kAlphabet[w & 0x3F] : '=');
  }
  return s;
}

// StringAfter returns the JSON string value that follows the first `key` at
// or after `from` in `text` (no escapes expected).
std::string StringAfter(const std::string& text, std::string_view key,
                        size_t from = 0) {
  std::string quoted = "\"";
  quoted.append(key);
  quoted.push_back('"');
  // The quotes are part of the search, so "sig" does not stop at "signature". The key must be
  // present with a string value: nothing here reports a miss.
  const size_t k = text.find(quoted, from);
  // Starts behind the colon, so the key's own closing quote is not taken for the start of the
  // value.
  const size_t open = text.find('"', text.find(':', k) + 1);
  const size_t close = text.find('"', open + 1);
  return text.substr(open + 1, close - open - 1);
}

// The members go in as raw text, which lets a case build broken JSON: `"payload": nul` puts the
// closing brace right after "nul", the character its expected error names.
std::string Body(std::string_view members) {
  return "{\"signedMessage\": {" + std::string(members) + "}}";
}

std::string ErrorBody(std::string_view message) {
  return "{\n  \"error\": \"invalid request\",\n  \"message\": \"" +
         std::string(message) + "\"\n}\n";
}

std::string VerdictBody(bool valid, std::string_view message,
                        std::string_view type) {
  return std::string("{\n  \"valid\": ") + (valid ? "true" : "false") +
         ",\n  \"message\": \"" + std::string(message) +
         "\",\n  \"signatureType\": \"" + std::string(type) + "\"\n}\n";
}

// One server process serves the whole suite, so its log grows from test to test. The statics are
// set before the first test and deleted after the last; the tests only read the request body, and
// change copies.
class ApiE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static pointer takes over ownership from the returned smart pointer; TearDownTestSuite
    // deletes it.
    server_ = ServerProcess::Start().release();
    ecdsaBody_ = new std::string(
        ReadFile(std::string(ORVANTA_TEST_DATA_DIR) + "/ecdsa_request.json"));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete ecdsaBody_;
  }
  // When the server did not start, this fatal failure keeps the test body from running, so no test
  // dereferences a null server_.
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static HttpResponse Verify(
      std::string_view body,
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return request(server_->port(), "POST", "/api/verify", body,
                   std::move(headers));
  }

  static ServerProcess* server_;
  static std::string* ecdsaBody_;
};

ServerProcess* ApiE2ETest::server_ = nullptr;
std::string* ApiE2ETest::ecdsaBody_ = nullptr;

TEST_F(ApiE2ETest, HealthIsEightFixedLines) {
  // The second target shows that a query string changes neither the route nor the answer.
  for (const std::string target : {"/api/health", "/api/health?x=1"}) {
    SCOPED_TRACE(target);
    HttpResponse r = request(server_->port(), "GET", target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body,
              "{\n"
              "  \"service\": \"orvanta\",\n"
              "  \"status\": \"healthy\",\n"
              "  \"supported_algorithms\": [\n"
              "    \"ecdsa\",\n"
              "    \"ml-dsa65\"\n"
              "  ]\n"
              "}\n");
  }
}

TEST_F(ApiE2ETest, RequestErrors) {
  const std::string good =
      "\"payload\": 1, \"signature\": \"c2ln\", \"publicKey\": \"a2V5\"";
  // Several cases pin the order of the checks. "no key" also has an unsupported type, yet the
  // missing key is what gets reported; "null" and "not wrapped" leave the message empty, so
  // payload is named first. "too deep" expects the depth error and not "unexpected EOF", so depth
  // is checked during the scan. The blank in "ecdsa " shows that the type is not trimmed.
  const struct {
    std::string name;
    std::string body;
    std::string message;
  } cases[] = {
      {"empty", "", "EOF"},
      {"white space", " \r\n\t", "EOF"},
      {"cut off", "{", "unexpected EOF"},
      {"html", "<p>",
       "invalid character '\\u003c' looking for beginning of value"},
      {"bad literal", Body("\"payload\": nul"),
       "invalid character '}' in literal null (expecting 'l')"},
      {"too deep", std::string(10001, '['),
       "invalid character '[' exceeded max depth"},
      {"wrong kind", "{\"signedMessage\": \"x\"}",
       "json: cannot unmarshal string into field signedMessage of type "
       "SignedMessage"},
      {"null", "null", "payload is required"},
      {"not wrapped", "{" + good + ", \"signatureType\": \"ecdsa\"}",
       "payload is required"},
      {"no signature", Body("\"payload\": 1"), "signature is required"},
      {"no key",
       Body("\"payload\": 1, \"signature\": \"c2ln\", "
            "\"signatureType\": \"rsa\""),
       "publicKey is required"},
      {"bad type", Body(good + ", \"signatureType\": \"ecdsa \""),
       "signatureType must be 'ecdsa' or 'ml-dsa65'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Verify(c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, ErrorBody(c.message));
  }
}

TEST_F(ApiE2ETest, Verdicts) {
  const std::string& valid = *ecdsaBody_;
  std::string tampered = valid;
  // Adds one blank inside the payload: the JSON value stays the same but its bytes differ, and the
  // verdict must turn false, since the signature covers the payload as sent. The 12 is the length
  // of `"amount":100`; a fixture without that exact text makes replace throw.
  tampered.replace(tampered.find("\"amount\":100"), 12, "\"amount\": 100");

  const std::string vectors = ReadFile(std::string(ORVANTA_TEST_DATA_DIR) +
                                       "/mldsa_65_verify_test.json");
  const std::string mldsaKey = HexToBase64(StringAfter(vectors, "publicKey"));
  // Searching from "tests" on takes the first sig there and passes over anything of that name
  // earlier in the file.
  const std::string mldsaSig =
      HexToBase64(StringAfter(vectors, "sig", vectors.find("\"tests\"")));
  // An ML-DSA-65 key has 1952 bytes, in base64 651 groups of 4, or 2604 characters; a signature
  // has 3309 bytes, 1103 groups, or 4412. An unreadable vector file gives size 0 and stops here.
  ASSERT_EQ(mldsaKey.size(), 2604u);
  ASSERT_EQ(mldsaSig.size(), 4412u);

  const struct {
    std::string name;
    std::string body;
    bool valid;
    std::string type;
  } cases[] = {
      {"ecdsa valid", valid, true, "ecdsa"},
      {"ecdsa payload re-spaced", tampered, false, "ecdsa"},
      {"ml-dsa65 other message",
       Body("\"payload\": {\"a\": 1}, \"signature\": \"" + mldsaSig +
            "\", \"signatureType\": \"ml-dsa65\", \"publicKey\": \"" +
            mldsaKey + "\""),
       false, "ml-dsa65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Verify(c.body);
    // A signature that does not match is still a 200: the verdict is in the body, and 400 is kept
    // for requests that cannot be used.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, VerdictBody(c.valid,
                                  c.valid ? "Signature is valid"
                                          : "Signature is invalid",
                                  c.type));
  }
}

TEST_F(ApiE2ETest, VerifierErrorIsAnsweredAndLogged) {
  // The same verifiers, called in this process, supply the expected text, so their wording is not
  // repeated here.
  const auto service = signature::NewVerificationService();
  const struct {
    std::string type;
    std::string key;
  } cases[] = {{"ecdsa", "zz"}, {"ml-dsa65", "AAAA"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The verifiers' own words, which the answer must carry unchanged.
    auto want = service->VerifySignedMessage(
        types::SignedMessage{"1", "c2ln", c.type, c.key});
    // Must be fatal, because error() is read next and may be read only when the call failed.
    ASSERT_FALSE(want);
    const std::string& text = want.error().message;
    HttpResponse r =
        Verify(Body("\"payload\": 1, \"signature\": \"c2ln\", \"publicKey\": "
                    "\"" +
                    c.key + "\", \"signatureType\": \"" + c.type + "\""));
    EXPECT_EQ(r.status, 200);
    // The text goes in unescaped, so a case added here needs an error text without characters the
    // JSON writer escapes, such as quotes or "<".
    EXPECT_EQ(r.body, VerdictBody(false, text, c.type));
    const std::string line = "Verification error: " + text;
    // The answer can arrive before its log line does, so wait for the line before counting.
    ASSERT_TRUE(server_->waitForLog(line)) << server_->logText();
    int found = 0;
    // The size is compared first, so substr(20) stays in range: 19 characters of date and time and
    // one blank come before the message.
    for (const std::string& l : server_->logLines()) {
      // "YYYY/MM/DD HH:MM:SS " and the message.
      if (l.size() == 20 + line.size() && l.substr(20) == line) {
        ++found;
      }
    }
    // Exactly one line a request. As the log is shared by the suite, another test that provokes
    // the same error text would break this count.
    EXPECT_EQ(found, 1);
  }
}

TEST_F(ApiE2ETest, BodyFramingAndHeadersDoNotMatter) {
  const std::string want = VerdictBody(true, "Signature is valid", "ecdsa");
  const std::string& body = *ecdsaBody_;

  // Trailing bytes after the value are ignored.
  for (const std::string tail : {" {\"x\": 1}", "\n<garbage \x01\xff"}) {
    HttpResponse r = Verify(body + tail);
    EXPECT_EQ(r.body, want) << tail;
  }

  // Any Content-Type, or none at all.
  const std::vector<std::vector<std::pair<std::string, std::string>>> headers =
      {{},
       {{"Content-Type", "text/plain"}},
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       {{"Content-Type", "application/json; charset=utf-8"}}};
  for (const auto& h : headers) {
    HttpResponse r = Verify(body, h);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, want);
  }

  // The request split into several TCP segments, mid-header and mid-token.
  const std::string head =
      "POST /api/verify HTTP/1.1\r\nHost: x\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  // The first cut falls inside the path, after "POST /a", and the second at byte 27, right behind
  // the request line's CRLF. The body must have at least 130 bytes, or the last substr throws.
  const std::vector<std::string> segments = {
      head.substr(0, 7),  head.substr(7, 20),   head.substr(27),
      body.substr(0, 30), body.substr(30, 100), body.substr(130)};
  RawOptions slow;
  // Without a pause the segments could reach the server joined, and the split would not be tested.
  slow.pause = milliseconds(30);
  auto r = rawSegments(server_->port(), segments, slow);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, want);

  // Chunked coding.
  std::string chunked =
      "POST /api/verify HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < body.size(); i += 50) {
    const std::string part = body.substr(i, 50);
    std::ostringstream size;
    // Chunk sizes are hexadecimal: 50 bytes are announced as "32", whereas a decimal "50" would
    // mean 80.
    size << std::hex << part.size();
    chunked += size.str() + "\r\n" + part + "\r\n";
  }
  // The chunk of size zero and the blank line end the body; without them the server would go on
  // waiting.
  chunked += "0\r\n\r\n";
  auto c = rawRequest(server_->port(), chunked);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->body, want);
}

TEST_F(ApiE2ETest, BodyBound) {
  constexpr size_t kLimit = 1 << 20;
  const std::string tooLarge = ErrorBody("request body too large");

  // Exactly at the bound the body is read (all blanks: "EOF").
  HttpResponse at = Verify(std::string(kLimit, ' '));
  // A refusal for size would be 413, so this 400 shows that the bound itself, 1048576 bytes, is
  // still allowed.
  EXPECT_EQ(at.status, 400);
  EXPECT_EQ(at.body, ErrorBody("EOF"));

  // Announced by Content-Length: refused before the body is sent.
  auto announced = rawRequest(server_->port(),
                              "POST /api/verify HTTP/1.1\r\nHost: x\r\n"
                              "Content-Length: " +
                                  std::to_string(kLimit + 1) + "\r\n\r\n");
  // No body byte follows the header, so an answer can come only from the announced length, one
  // byte over the bound.
  ASSERT_TRUE(announced) << announced.error().message;
  EXPECT_EQ(announced->status, 413);
  EXPECT_EQ(announced->header("Content-Type"), "application/json");
  EXPECT_EQ(announced->body, tooLarge);

  // Streamed in chunks past the bound.
  auto conn = Connection::Open(server_->port());
  ASSERT_TRUE(conn) << conn.error().message;
  // The request does not ask to close, so the close checked at the end is the server's own
  // decision.
  ASSERT_TRUE(
      conn->Send("POST /api/verify HTTP/1.1\r\nHost: x\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  bool sent = true;
  // A chunk carries 0x10000 = 65536 bytes. Sixteen would only reach the bound, so `<=` sends a
  // seventeenth, 1114112 bytes in all. A failed send ends the loop early, as the server may refuse
  // before everything has arrived.
  for (size_t total = 0; total <= kLimit && sent; total += 0x10000) {
    sent = conn->Send(chunk).has_value();
  }
  if (sent) {
    (void)conn->Send("0\r\n\r\n");
  }
  // The answer must be readable even when a send failed: closing on the client must not cost it
  // the 413.
  auto streamed = conn->ReadResponse();
  ASSERT_TRUE(streamed) << streamed.error().message;
  // With no length announced, the bound has to be applied to the bytes as they come in.
  EXPECT_EQ(streamed->status, 413);
  EXPECT_EQ(streamed->body, tooLarge);
  // The connection is closed after the answer.
  EXPECT_TRUE(conn->WaitClosed(milliseconds(5000)));
}

}  // namespace
}  // namespace orvanta::test
