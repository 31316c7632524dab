/*
 * Drives the request handler with in-memory requests and writers, and compares the status, header
 * fields, body and log lines it produces with exact expected text. Table tests put fake verifiers
 * behind the service, so that the verdict is chosen by the case and the arguments can be read
 * back. The batching test uses the real service and runs each request twice, once with a writer
 * that must be answered inside the handler and once with one that can wait for the event loop,
 * then compares the two answers. The remaining tests cover the fixed health document, logging of
 * failed writes and the order of the validation checks.
 */
#include "handlers/handler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/event_loop.h"
#include "http/loop_context.h"
#include "signature/ecdsa_util.h"
#include "testing/sent_response.h"
#include "testing/test_deferral.h"

namespace orvanta::handlers {
namespace {

using orvanta::http::BufferedResponse;
using orvanta::http::Send;
using orvanta::http::SentResponse;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Stands in for either algorithm: it judges nothing, records what it was asked and gives back
// whatever the test put in `result`.
class FakeVerifier final : public signature::Verifier {
 public:
  Result<bool> Verify(std::string_view publicKeyStr,
                      std::string_view signatureStr,
                      std::span<const uint8_t> message) const override {
    // The arguments are views into memory the caller owns, so they are copied into strings that
    // can still be read after the call.
    calls.push_back({std::string(publicKeyStr), std::string(signatureStr),
                     std::string(message.begin(), message.end())});
    return result;
  }

  // Accepts unless a test sets it otherwise. It may also hold an error, which is how a verifier
  // that fails outright is played.
  Result<bool> result = true;
  // Mutable because Verify is const. Each entry is key, signature, message, in that order.
  mutable std::vector<std::vector<std::string>> calls;
};

// Body builds a request body with a signedMessage of the given members.
std::string Body(std::string_view members) {
  // The members go in as raw text, unchecked: `"payload": 1` becomes `{"signedMessage":
  // {"payload": 1}}`. A caller can therefore leave out, misspell or mistype any member.
  return "{\"signedMessage\": {" + std::string(members) + "}}";
}

// Ends in a comma, so another member has to follow or the JSON is broken. That is why the case
// without a type appends a meaningless "x".
constexpr std::string_view kGood =
    "\"payload\": {\"a\": 1}, \"signature\": \"c2ln\", \"publicKey\": "
    "\"a2V5\", ";

std::string ErrorBody(std::string_view error, std::string_view message) {
  return "{\n  \"error\": \"" + std::string(error) + "\",\n  \"message\": \"" +
         std::string(message) + "\"\n}\n";
}

// Takes its texts already escaped, as ErrorBody does. The order of the three members matters,
// since bodies are compared as strings.
std::string VerdictBody(bool valid, std::string_view message,
                        std::string_view type) {
  return std::string("{\n  \"valid\": ") + (valid ? "true" : "false") +
         ",\n  \"message\": \"" + std::string(message) +
         "\",\n  \"signatureType\": \"" + std::string(type) + "\"\n}\n";
}

// LogMessages strips the logger's "YYYY/MM/DD HH:MM:SS " prefix from each
// captured line.
std::vector<std::string> LogMessages(const std::string& captured) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < captured.size()) {
    size_t end = captured.find('\n', start);
    // A last line without a newline still counts. After it, `start` becomes size + 1 and the loop
    // ends; a text ending in a newline adds no empty line.
    if (end == std::string::npos) {
      end = captured.size();
    }
    const std::string line = captured.substr(start, end - start);
    // The prefix is 10 + 1 + 8 + 1 = 20 characters. A shorter line is kept and marked, because
    // substr(20) would throw on it and the odd line should show up in the comparison instead.
    out.push_back(line.size() >= 20 ? line.substr(20) : "<short> " + line);
    start = end + 1;
  }
  return out;
}

// One request and all that must come of it. An empty `wantLog` demands that nothing is logged, and
// a `wantStatus` of 200 also demands that a verifier was called exactly once.
struct Case {
  std::string name;
  std::string method;
  std::string body;
  // With true as its first member the answer is a 413 with a fixed text, and the failure's own
  // message ("body limit exceeded") does not appear. With false it is a 400 that carries the
  // message.
  std::optional<orvanta::http::BodyFailure> bodyFailure;
  // Only cases that end in 200 consult this; for the others it is a filler.
  Result<bool> verdict;
  int wantStatus;
  std::string wantBody;
  std::vector<std::string> wantLog;
};

// The cases follow the handler's checks: method, body failure, JSON, required members, type,
// verdict. Several carry two faults to pin which is reported first: a numeric signature with type
// "rsa" gives the decoding error, and a missing signature and key gives the signature's. A
// verifier's error is not an HTTP error: it answers 200 with valid false, its text escaped in the
// body but plain in the log.
TEST(VerifySignatureTest, Outcomes) {
  const std::string kMustBe = "signatureType must be 'ecdsa' or 'ml-dsa65'";
  const Case cases[] = {
      {"GET",
       "GET",
       Body(std::string(kGood) + "\"signatureType\": \"ecdsa\""),
       {},
       true,
       405,
       ErrorBody("method not allowed", "Only POST requests are supported"),
       {}},
      {"lower-case post",
       "post",
       "",
       {},
       true,
       405,
       ErrorBody("method not allowed", "Only POST requests are supported"),
       {}},
      {"method before body bound",
       "PUT",
       "",
       orvanta::http::BodyFailure{true, ""},
       true,
       405,
       ErrorBody("method not allowed", "Only POST requests are supported"),
       {}},
      {"body too large",
       "POST",
       "{\"signedMessage\"",
       orvanta::http::BodyFailure{true, "body limit exceeded"},
       true,
       413,
       ErrorBody("invalid request", "request body too large"),
       {}},
      {"body stream failed",
       "POST",
       "{",
       orvanta::http::BodyFailure{false, "read: connection reset by peer"},
       true,
       400,
       ErrorBody("invalid request", "read: connection reset by peer"),
       {}},
      {"empty body",
       "POST",
       "",
       {},
       true,
       400,
       ErrorBody("invalid request", "EOF"),
       {}},
      {"cut off",
       "POST",
       "{",
       {},
       true,
       400,
       ErrorBody("invalid request", "unexpected EOF"),
       {}},
      {"html",
       "POST",
       "<html>",
       {},
       true,
       400,
       ErrorBody("invalid request",
                 "invalid character '\\u003c' looking for beginning of value"),
       {}},
      {"signature of the wrong kind",
       "POST",
       Body("\"signature\": 5, \"signatureType\": \"rsa\""),
       {},
       true,
       400,
       ErrorBody("invalid request",
                 "json: cannot unmarshal number into field "
                 "signedMessage.signature of type string"),
       {}},
      {"empty object",
       "POST",
       "{}",
       {},
       true,
       400,
       ErrorBody("invalid request", "payload is required"),
       {}},
      {"null",
       "POST",
       "null",
       {},
       true,
       400,
       ErrorBody("invalid request", "payload is required"),
       {}},
      {"fields not wrapped",
       "POST",
       "{\"payload\": 1, \"signature\": \"c2ln\", \"signatureType\": "
       "\"ecdsa\", \"publicKey\": \"a2V5\"}",
       {},
       true,
       400,
       ErrorBody("invalid request", "payload is required"),
       {}},
      {"no signature, no key",
       "POST",
       Body("\"payload\": 1"),
       {},
       true,
       400,
       ErrorBody("invalid request", "signature is required"),
       {}},
      {"no key, unknown type",
       "POST",
       Body("\"payload\": 1, \"signature\": \"c2ln\", \"signatureType\": "
            "\"rsa\""),
       {},
       true,
       400,
       ErrorBody("invalid request", "publicKey is required"),
       {}},
      {"type absent",
       "POST",
       Body(std::string(kGood) + "\"x\": 0"),
       {},
       true,
       400,
       ErrorBody("invalid request", kMustBe),
       {}},
      {"type empty",
       "POST",
       Body(std::string(kGood) + "\"signatureType\": \"\""),
       {},
       true,
       400,
       ErrorBody("invalid request", kMustBe),
       {}},
      {"type in capitals",
       "POST",
       Body(std::string(kGood) + "\"signatureType\": \"ECDSA\""),
       {},
       true,
       400,
       ErrorBody("invalid request", kMustBe),
       {}},
      {"type with trailing blank",
       "POST",
       Body(std::string(kGood) + "\"signatureType\": \"ecdsa \""),
       {},
       true,
       400,
       ErrorBody("invalid request", kMustBe),
       {}},
      {"verifier error",
       "POST",
       Body(std::string(kGood) + "\"signatureType\": \"ml-dsa65\""),
       {},
       Fail("invalid public key length: expected 1952 bytes, got 3 <&>"),
       200,
       VerdictBody(false,
                   "invalid public key length: expected 1952 bytes, got 3 "
                   "\\u003c\\u0026\\u003e",
                   "ml-dsa65"),
       {"Verification error: invalid public key length: expected 1952 bytes, "
        "got 3 <&>"}},
      {"valid",
       "POST",
       Body(std::string(kGood) + "\"signatureType\": \"ecdsa\""),
       {},
       true,
       200,
       VerdictBody(true, "Signature is valid", "ecdsa"),
       {}},
      {"invalid",
       "POST",
       Body(std::string(kGood) + "\"signatureType\": \"ml-dsa65\""),
       {},
       false,
       200,
       VerdictBody(false, "Signature is invalid", "ml-dsa65"),
       {}},
      {"escaped type repeated as plain text",
       "POST",
       Body(std::string(kGood) + "\"signatureType\": \"\\u0065cdsa\""),
       {},
       true,
       200,
       VerdictBody(true, "Signature is valid", "ecdsa"),
       {}},
      {"trailing bytes ignored",
       "POST",
       Body(std::string(kGood) + "\"signatureType\": \"ecdsa\"") + "{\"x\" <",
       {},
       false,
       200,
       VerdictBody(false, "Signature is invalid", "ecdsa"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case keep the call counts checked below from adding up across cases.
    FakeVerifier ecdsa;
    FakeVerifier mldsa;
    // Both fakes give the same verdict, so the case holds whichever one its type selects.
    ecdsa.result = c.verdict;
    mldsa.result = c.verdict;
    const signature::VerificationService service(ecdsa, mldsa);
    auto handler = NewHandler(service);

    orvanta::http::Request r;
    r.method = c.method;
    r.body = c.body;
    r.bodyFailure = c.bodyFailure;
    BufferedResponse w;
    w.Reset(false);
    // A type is already set, so the handler has to replace it. Adding a second field instead would
    // make the count below 2.
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    // The capture spans the handler call alone. It must be ended before the next one begins, since
    // gtest allows one stderr capturer at a time.
    CaptureStderr();
    handler->VerifySignature(w, r);
    const std::string log = GetCapturedStderr();
    const auto sent = Send(w);
    // Stops the whole test, not just this case, because the lines below dereference `sent`.
    ASSERT_TRUE(sent) << sent.error().message;

    // The writer takes the first status only and a Write before it would
    // have fixed 200, so the status shows it was set once, before the body.
    EXPECT_EQ(sent->status, c.wantStatus);
    EXPECT_EQ(sent->body, c.wantBody);
    EXPECT_EQ(sent->header("Content-Type"), "application/json");
    EXPECT_EQ(sent->fields.Count("Content-Type"), 1u);
    EXPECT_EQ(sent->header("Content-Length"),
              std::to_string(c.wantBody.size()));
    EXPECT_EQ(LogMessages(log), c.wantLog);
    // A rejected request must not reach a verifier at all, so the sum is 0 for each status other
    // than 200.
    const size_t verifierCalls = ecdsa.calls.size() + mldsa.calls.size();
    EXPECT_EQ(verifierCalls, c.wantStatus == 200 ? 1u : 0u);
  }
}

TEST(VerifySignatureTest, PayloadReachesVerifierAsWritten) {
  const struct {
    std::string written;
    std::string want;
  } cases[] = {
      {"null", "null"},
      {"\"\"", "\"\""},
      {"\"\\u0041\"", "\"\\u0041\""},
      {"\"A\"", "\"A\""},
      {"{\"a\":1}", "{\"a\":1}"},
      {"{\"a\": 1}", "{\"a\": 1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    FakeVerifier ecdsa;
    FakeVerifier mldsa;
    const signature::VerificationService service(ecdsa, mldsa);
    const Handler handler(service);
    const std::string body =
        Body("\"PAYLOAD\": " + c.written +
             ", \"signature\": \"s\", \"publickey\": \"k\", \"signatureType\": "
             "\"ecdsa\"");
    orvanta::http::Request r;
    r.method = "POST";
    r.body = body;
    const SentResponse w = orvanta::http::Exchange(
        [&](orvanta::http::ResponseWriter& rw,
            const orvanta::http::Request& req) {
          handler.VerifySignature(rw, req);
        },
        r);
    EXPECT_EQ(w.status, 200);
    // Asserted before indexing. The "ecdsa" type must pick the service's first verifier, as this
    // is the fake passed first.
    ASSERT_EQ(ecdsa.calls.size(), 1u);
    EXPECT_EQ(ecdsa.calls[0], (std::vector<std::string>{"k", "s", c.want}));
  }
}

// WithoutDate returns a response's head without its Date field, which
// names the second it was made in.
std::string WithoutDate(const std::string& head) {
  const size_t at = head.find("\r\nDate: ");
  if (at == std::string::npos) {
    return head;
  }
  // The match begins at the line end before Date, so the search for the field's own end starts two
  // characters on. `A: 1\r\nDate: x\r\nB: 2` is cut at 4 and resumed at 13, giving `A: 1\r\nB: 2`.
  // Date's line must end in CRLF, or substr would throw.
  return head.substr(0, at) + head.substr(head.find("\r\n", at + 2));
}

// An ECDSA verify whose texts decode waits for the loop's batch, and its
// answer is then the one a verify in the handler gives, byte for byte;
// what the texts decide (a decoding error, r or s out of range) is still
// answered at once, the same as before.
TEST(VerifySignatureTest, BatchedAnswerIsTheInlineAnswer) {
  namespace sigtest = signature::test;
  const auto key = sigtest::MakeKey(7);
  const auto other = sigtest::MakeKey(8);
  const std::string payload = "{\"amount\": 100}";
  const auto sig = sigtest::SignCompact(key, sigtest::AsBytes(payload));
  const auto der = sigtest::SignDER(key, sigtest::AsBytes(payload));
  // The compact form holds r in its first 32 bytes and s in the next 32. Clearing the first half
  // gives r = 0 with s untouched.
  auto zeroR = sig;
  std::fill(zeroR.begin(), zeroR.begin() + 32, 0);
  // The smallest s that is too large, as s has to be below the order. The case using it keeps the
  // first 64 hex digits, which are r, and puts this in place of s.
  const std::string orderHex =
      "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  const std::string keyHex = sigtest::ToHex(key.compressed);
  const struct {
    std::string name;
    std::string publicKey;
    std::string signature;
    // Whether the texts yield a job for the batch. A well-formed signature by another key does,
    // since only the curve arithmetic can tell that it is wrong.
    bool batched;
  } cases[] = {
      {"valid", keyHex, sigtest::ToHex(sig), true},
      {"valid, DER in base64, uncompressed key",
       sigtest::ToBase64(key.uncompressed), sigtest::ToBase64(der), true},
      {"valid, high s", keyHex, sigtest::ToHex(sigtest::NegateS(sig)), true},
      {"another key's", sigtest::ToHex(other.compressed), sigtest::ToHex(sig),
       true},
      {"r zero", keyHex, sigtest::ToHex(zeroR), false},
      {"s the order", keyHex, sigtest::ToHex(sig).substr(0, 64) + orderHex,
       false},
      {"key not decodable", "zz", sigtest::ToHex(sig), false},
      {"key of a bad length", "a2V5", sigtest::ToHex(sig), false},
      {"signature not decodable", keyHex, "!!", false},
  };
  auto service = signature::NewVerificationService();
  const Handler handler(*service);
  http::EventLoop loop;
  // Built on the loop, so it is declared after it and destroyed before it.
  http::LoopContext context(loop);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body =
        Body("\"payload\": " + payload + ", \"signature\": \"" + c.signature +
             "\", \"publicKey\": \"" + c.publicKey +
             "\", \"signatureType\": \"ecdsa\"");
    orvanta::http::Request r;
    r.method = "POST";
    r.body = body;
    // Both runs below use this same request and context, which leaves the writer as the only
    // difference between them.
    r.context = &context;
    // A writer that cannot defer: the verify is done in the handler.
    CaptureStderr();
    const SentResponse inline_ = orvanta::http::Exchange(
        [&](orvanta::http::ResponseWriter& w,
            const orvanta::http::Request& req) {
          handler.VerifySignature(w, req);
        },
        r);
    const std::string inlineLog = GetCapturedStderr();

    orvanta::http::TestDeferral later;
    // This capture stays open across the loop's turn, because a batched answer is given there and
    // anything it logs must be compared too.
    CaptureStderr();
    handler.VerifySignature(later.writer, r);
    // On return from the handler a batched request is still waiting. The others are already
    // answered in the writer and never use the deferral, so their `finished` stays 0 to the end.
    EXPECT_EQ(later.waiting(), c.batched);
    EXPECT_EQ(later.finished, 0);
    // Run for the unbatched cases as well, to show that the turn brings them no second answer.
    loop.RunOnce();
    const std::string batchedLog = GetCapturedStderr();
    EXPECT_FALSE(later.waiting());
    EXPECT_EQ(later.finished, c.batched ? 1 : 0);
    const auto sent = Send(later.writer);
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(sent->status, inline_.status);
    // The two runs may fall in different seconds, so Date is left out; the rest of the head must
    // agree to the byte.
    EXPECT_EQ(WithoutDate(sent->head), WithoutDate(inline_.head));
    EXPECT_EQ(sent->body, inline_.body);
    EXPECT_EQ(LogMessages(batchedLog), LogMessages(inlineLog));
    // The expected verdict comes from the case's name: "valid, high s" must verify, "another
    // key's" must not. A new case has to be named by this rule. Without this check, two answers
    // that were equal but wrong would pass.
    const bool valid = c.name.starts_with("valid");
    EXPECT_EQ(inline_.body.find("\"valid\": true") != std::string::npos, valid)
        << inline_.body;
  }
}

// Neither the method nor the body matters: even a DELETE with a body that is not JSON gets the
// same 200 and document, and nothing is logged.
TEST(HealthCheckTest, FixedDocument) {
  auto service = signature::NewVerificationService();
  auto handler = NewHandler(*service);
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    orvanta::http::Request r;
    r.method = method;
    r.body = "garbage";
    CaptureStderr();
    const SentResponse w = orvanta::http::Exchange(
        [&](orvanta::http::ResponseWriter& rw,
            const orvanta::http::Request& req) {
          handler->HealthCheck(rw, req);
        },
        r);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_EQ(w.body,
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

// FailingWrite is the production writer whose Write fails as a writer
// straight onto a broken connection would: the one failure that the
// buffered writer cannot produce by itself.
class FailingWrite : public BufferedResponse {
 public:
  Result<size_t> Write(std::string_view) override {
    return Fail("write: broken pipe");
  }
};

// A response can fail at two moments, and both must give the same log text: at once, when Write
// returns an error, or later, when the buffered bytes are sent and the writer is told through
// Failed.
TEST(SendJSONTest, WriteFailuresAreLogged) {
  // Write itself fails.
  FailingWrite failing;
  failing.Reset(false);
  CaptureStderr();
  sendError(failing, 400, "invalid request", "EOF");
  EXPECT_EQ(LogMessages(GetCapturedStderr()),
            std::vector<std::string>{
                "Error encoding JSON response: write: broken pipe"});
  // The status is set before the body is written, so it stands although the write failed.
  EXPECT_EQ(failing.status(), 400);

  // The buffered response fails later, when the session sends it.
  BufferedResponse w;
  w.Reset(false);
  CaptureStderr();
  // Writing into the buffer succeeds, so nothing may be logged yet. The failure is only reported
  // when Failed is called, here by the test in the session's place.
  sendJSON(w, 200,
           types::VerificationResponse{true, "Signature is valid", "ecdsa"});
  const std::string during = GetCapturedStderr();
  EXPECT_EQ(during, "");
  CaptureStderr();
  w.Failed(Error{"write: connection reset by peer"});
  EXPECT_EQ(LogMessages(GetCapturedStderr()),
            std::vector<std::string>{"Error encoding JSON response: write: "
                                     "connection reset by peer"});
  // Told once: the writer drops its callbacks after a failure.
  CaptureStderr();
  w.Failed(Error{"write: connection reset by peer"});
  EXPECT_EQ(GetCapturedStderr(), "");
}

// The initialisers run payload, signature, signatureType, publicKey, but the key is checked before
// the type: `{"1", "s", "rsa", ""}` is told about its key. The payload check is for empty text, so
// a payload of JSON `null` passes.
TEST(ValidateRequestTest, Order) {
  const struct {
    std::string name;
    types::SignedMessage msg;
    std::string want;  // empty: passes
  } cases[] = {
      {"all empty", {}, "payload is required"},
      {"only payload", {"1", "", "", ""}, "signature is required"},
      {"payload and key", {"1", "", "ecdsa", "k"}, "signature is required"},
      {"no key, bad type", {"1", "s", "rsa", ""}, "publicKey is required"},
      {"bad type",
       {"1", "s", "ml-dsa-65", "k"},
       "signatureType must be 'ecdsa' or 'ml-dsa65'"},
      {"ecdsa", {"1", "s", "ecdsa", "k"}, ""},
      {"ml-dsa65", {"null", "s", "ml-dsa65", "k"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = validateRequest(types::VerificationRequest{c.msg});
    // A request that passes gives no error, which becomes the empty string that `want` holds for
    // it.
    EXPECT_EQ(err ? err->Error() : std::string(), c.want);
  }
}

}  // namespace
}  // namespace orvanta::handlers
