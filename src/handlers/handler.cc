/*
 * Answers signature verification and health requests with JSON. A verify request is checked for
 * its method, body, JSON form and fields in turn, and the first check that fails ends it with an
 * error document. An ECDSA request then goes to its event loop's batch when the service and the
 * request allow that, and is finished later through a deferral; otherwise the service verifies it
 * within the call. Both ways end in answerVerdict, so metrics, logging and response text do not
 * depend on the way taken.
 */
#include "handlers/handler.h"

#include <cstdint>
#include <span>
#include <utility>

#include "handlers/ecdsa_batch.h"
#include "json/reader.h"
#include "json/writer.h"
#include "metrics/metrics.h"
#include "signature/ecdsa/verifier.h"
#include "util/log.h"

namespace orvanta::handlers {

namespace {

constexpr std::string_view kInvalidRequest = "invalid request";

void logEncodingFailure(const Error& e) {
  std::string line = "Error encoding JSON response: ";
  line.append(e.message);
  orvanta::Log(line);
}

void sendBody(orvanta::http::ResponseWriter& w, int statusCode,
              std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(statusCode);
  // The session sends the buffered response after we return; a failure then
  // is reported through this callback.
  w.OnWriteFailure(logEncodingFailure);
  // A write that fails at once is logged here, with the same line as one that fails later. The
  // status is already set, so no error response follows.
  if (auto n = w.Write(body); !n) {
    logEncodingFailure(n.error());
  }
}

// countVerification counts one verdict under its algorithm (validateRequest
// let only the two names through) and its result.
void countVerification(const types::SignatureType& type,
                       const Result<bool>& verdict) {
  // Whatever is not ECDSA counts as ML-DSA-65: a third name let through by validateRequest would
  // need its own case here.
  const metrics::Algorithm algorithm = type == types::kSignatureTypeECDSA
                                           ? metrics::Algorithm::kECDSA
                                           : metrics::Algorithm::kMLDSA65;
  // kError stands when there is no verdict at all; a verdict of false is kInvalid.
  metrics::Verdict result = metrics::Verdict::kError;
  if (verdict) {
    result = *verdict ? metrics::Verdict::kValid : metrics::Verdict::kInvalid;
  }
  metrics::CountVerification(algorithm, result);
}

// answerVerdict counts the verdict and answers it: 200 with a
// VerificationResponse, and for an error (texts that could not be decoded)
// the "Verification error: " line first.
void answerVerdict(orvanta::http::ResponseWriter& w, Result<bool> verdict,
                   types::SignatureType type) {
  countVerification(type, verdict);
  if (!verdict) {
    std::string line = "Verification error: ";
    line.append(verdict.error().message);
    orvanta::Log(line);
    // The status is 200 here too, with the reason in the body. The message is moved out only now,
    // after the counter and the log line have read it.
    sendJSON(w, 200,
             types::VerificationResponse{
                 false, std::move(verdict.error().message), std::move(type)});
    return;
  }
  sendJSON(
      w, 200,
      types::VerificationResponse{
          *verdict, *verdict ? "Signature is valid" : "Signature is invalid",
          std::move(type)});
}

// answerBatched answers an ECDSA verify with the batch's verdict.
void answerBatched(orvanta::http::Deferral& later, bool valid) {
  // Only the bool is carried into the closure. The type is rebuilt from the constant, as
  // VerifySignature queues nothing but ECDSA requests.
  later.Finish([valid](orvanta::http::ResponseWriter& w) {
    answerVerdict(w, valid, std::string(types::kSignatureTypeECDSA));
  });
}

}  // namespace

std::unique_ptr<Handler> NewHandler(
    const signature::VerificationService& verificationService) {
  return std::make_unique<Handler>(verificationService);
}

// The first missing field decides the message: with both payload and signature empty, the answer
// is "payload is required". nullopt means the request may be verified.
std::optional<ValidationError> validateRequest(
    const types::VerificationRequest& req) {
  const types::SignedMessage& msg = req.SignedMessage;
  if (msg.Payload.empty()) {
    return ValidationError{"payload is required"};
  }
  if (msg.Signature.empty()) {
    return ValidationError{"signature is required"};
  }
  if (msg.PublicKey.empty()) {
    return ValidationError{"publicKey is required"};
  }
  // There is no default algorithm, so an empty type ends here as well.
  if (msg.SignatureType != types::kSignatureTypeECDSA &&
      msg.SignatureType != types::kSignatureTypeMLDSA65) {
    return ValidationError{"signatureType must be 'ecdsa' or 'ml-dsa65'"};
  }
  return std::nullopt;
}

void sendJSON(orvanta::http::ResponseWriter& w, int statusCode,
              const types::VerificationResponse& data) {
  sendBody(w, statusCode, json::Marshal(data));
}

void sendJSON(orvanta::http::ResponseWriter& w, int statusCode,
              const types::ErrorResponse& data) {
  sendBody(w, statusCode, json::Marshal(data));
}

void sendJSON(orvanta::http::ResponseWriter& w, int statusCode,
              const types::HealthDocument& data) {
  sendBody(w, statusCode, json::Marshal(data));
}

void sendError(orvanta::http::ResponseWriter& w, int statusCode,
               std::string_view error, std::string_view message) {
  sendJSON(w, statusCode,
           types::ErrorResponse{std::string(error), std::string(message)});
}

void Handler::VerifySignature(orvanta::http::ResponseWriter& w,
                              const orvanta::http::Request& r) const {
  metrics::NoteRoute(metrics::Route::kVerify);
  if (r.method != "POST") {
    sendError(w, 405, "method not allowed", "Only POST requests are supported");
    return;
  }
  // This comes before the parse, since a body that failed to arrive whole must not be read as
  // JSON.
  if (r.bodyFailure) {
    if (r.bodyFailure->tooLarge) {
      sendError(w, 413, kInvalidRequest, "request body too large");
    } else {
      sendError(w, 400, kInvalidRequest, r.bodyFailure->message);
    }
    return;
  }
  auto req = json::ReadVerificationRequest(r.body);
  if (!req) {
    sendError(w, 400, kInvalidRequest, req.error().message);
    return;
  }
  if (auto invalid = validateRequest(*req)) {
    sendError(w, 400, kInvalidRequest, invalid->Error());
    return;
  }
  types::SignedMessage& msg = req->SignedMessage;
  // False from VerifyInBatch means nothing was answered and `msg` is intact, so the service can
  // still verify it below. After true, `w` must be left alone: the response is written or
  // deferred.
  if (msg.SignatureType == types::kSignatureTypeECDSA &&
      VerifyInBatch(w, r, msg)) {
    return;
  }
  auto verdict = verificationService_.VerifySignedMessage(msg);
  answerVerdict(w, std::move(verdict), std::move(msg.SignatureType));
}

bool Handler::VerifyInBatch(orvanta::http::ResponseWriter& w,
                            const orvanta::http::Request& r,
                            types::SignedMessage& msg) const {
  const signature::ECDSAVerifier* ecdsa = verificationService_.batchECDSA();
  if (ecdsa == nullptr || r.context == nullptr) {
    return false;
  }
  // This is the last step that can decline: past it the request is always queued or answered here.
  orvanta::http::Deferral* later = w.Defer();
  if (later == nullptr) {
    return false;
  }
  // The payload is viewed in place, not copied. The caller's request is gone by the time the batch
  // runs, so a job must not refer back to it.
  const auto* bytes = reinterpret_cast<const uint8_t*>(msg.Payload.data());
  auto job =
      ecdsa->Prepare(msg.PublicKey, msg.Signature,
                     std::span<const uint8_t>(bytes, msg.Payload.size()));
  // Prepare has three outcomes: a job to queue, no job, which is a verdict of false, or an error,
  // which is answered as a verification error.
  if (job && *job) {
    ECDSABatch::Of(*r.context).Add(**job, *later, answerBatched);
    return true;
  }
  // The texts decide it: the answer is given now, as a whole verify gives
  // it.
  Result<bool> verdict = false;
  if (!job) {
    verdict = std::unexpected(std::move(job.error()));
  }
  answerVerdict(w, std::move(verdict), std::move(msg.SignatureType));
  return true;
}

// The algorithms listed are the two that validateRequest accepts; the two places must change
// together.
types::HealthDocument healthDocument() {
  return {
      {"service", std::string("orvanta")},
      {"status", std::string("healthy")},
      {"supported_algorithms",
       std::vector<std::string>{std::string(types::kSignatureTypeECDSA),
                                std::string(types::kSignatureTypeMLDSA65)}},
  };
}

Handler::Handler(const signature::VerificationService& verificationService)
    : verificationService_(verificationService),
      healthBody_(json::Marshal(healthDocument())) {}

void Handler::HealthCheck(orvanta::http::ResponseWriter& w,
                          const orvanta::http::Request&) const {
  metrics::NoteRoute(metrics::Route::kHealth);
  // The document never changes: it is written once, at construction.
  sendBody(w, 200, healthBody_);
}

}  // namespace orvanta::handlers
