#ifndef ORVANTA_HANDLERS_HANDLER_H_
#define ORVANTA_HANDLERS_HANDLER_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "signature/verifier.h"
#include "types/types.h"

namespace orvanta::handlers {

// Handler answers the two API routes. It holds a reference to the one
// VerificationService and nothing else, so it serves all requests at once.
class Handler {
 public:
  explicit Handler(const signature::VerificationService& verificationService);

  // VerifySignature answers POST /api/verify: 405 for another method, 400
  // with an ErrorResponse for a body that cannot be read or validated, 413
  // for a body past the bound, otherwise 200 with a VerificationResponse.
  // An ECDSA verify whose texts decode, on a loop and through a writer
  // that can defer, is answered when the loop's batch has verified it
  // (ECDSABatch), with the same answer a verify here would give.
  void VerifySignature(orvanta::http::ResponseWriter& w,
                       const orvanta::http::Request& r) const;

  // HealthCheck answers GET /api/health with the fixed health document.
  void HealthCheck(orvanta::http::ResponseWriter& w,
                   const orvanta::http::Request& r) const;

 private:
  // VerifyInBatch decodes an ECDSA `msg` and hands its job to the loop's
  // batch, or answers at once what the texts decide (an error, r or s out
  // of range). False, having done nothing, where the answer cannot wait or
  // the verifier is not ours.
  bool VerifyInBatch(orvanta::http::ResponseWriter& w,
                     const orvanta::http::Request& r,
                     types::SignedMessage& msg) const;

  const signature::VerificationService& verificationService_;
  std::string healthBody_;  // the health document as JSON text
};

// healthDocument returns the fixed document that HealthCheck answers.
types::HealthDocument healthDocument();

// NewHandler returns a Handler that uses `verificationService`, which must
// outlive it.
std::unique_ptr<Handler> NewHandler(
    const signature::VerificationService& verificationService);

// ValidationError is what validateRequest reports; Error() is its message.
struct ValidationError {
  std::string Message;
  const std::string& Error() const { return Message; }
};

// validateRequest checks, in this order, that the payload, the signature and
// the public key are not empty and that the signature type is "ecdsa" or
// "ml-dsa65". Returns nothing for a request that passes, else the first
// failure.
[[nodiscard]] std::optional<ValidationError> validateRequest(
    const types::VerificationRequest& req);

// sendJSON answers with `statusCode` and `data` as an indented JSON body:
// Content-Type "application/json" (replacing any earlier value), the status,
// then the whole body in one Write. A failed write, now or when the session
// sends the response, is logged as "Error encoding JSON response: <text>".
void sendJSON(orvanta::http::ResponseWriter& w, int statusCode,
              const types::VerificationResponse& data);
void sendJSON(orvanta::http::ResponseWriter& w, int statusCode,
              const types::ErrorResponse& data);
void sendJSON(orvanta::http::ResponseWriter& w, int statusCode,
              const types::HealthDocument& data);

// sendError answers with `statusCode` and an ErrorResponse of `error` and
// `message`.
void sendError(orvanta::http::ResponseWriter& w, int statusCode,
               std::string_view error, std::string_view message);

}  // namespace orvanta::handlers

#endif  // ORVANTA_HANDLERS_HANDLER_H_
