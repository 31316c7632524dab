#ifndef ORVANTA_HANDLERS_HANDLER_H_
#define ORVANTA_HANDLERS_HANDLER_H_

#include <memory>

#include "server/http.h"
#include "signature/verifier.h"

namespace orvanta::handlers {

// Handler answers the two API routes. It holds a reference to the one
// VerificationService and nothing else, so it serves all requests at once.
class Handler {
 public:
  explicit Handler(const signature::VerificationService& verificationService)
      : verificationService_(verificationService) {}

  // VerifySignature answers POST /api/verify: 405 for another method, 400
  // with an ErrorResponse for a body that cannot be read or validated, 413
  // for a body past the bound, otherwise 200 with a VerificationResponse.
  void VerifySignature(server::ResponseWriter& w,
                       const server::Request& r) const;

  // HealthCheck answers GET /api/health with the fixed health document.
  void HealthCheck(server::ResponseWriter& w, const server::Request& r) const;

 private:
  const signature::VerificationService& verificationService_;
};

// NewHandler returns a Handler that uses `verificationService`, which must
// outlive it.
std::unique_ptr<Handler> NewHandler(
    const signature::VerificationService& verificationService);

}  // namespace orvanta::handlers

#endif  // ORVANTA_HANDLERS_HANDLER_H_
