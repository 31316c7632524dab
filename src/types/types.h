#ifndef ORVANTA_TYPES_TYPES_H_
#define ORVANTA_TYPES_TYPES_H_

#include <string>
#include <string_view>

namespace orvanta::types {

// SignatureType names the algorithm: "ecdsa" or "ml-dsa65", compared byte
// for byte.
using SignatureType = std::string;

inline constexpr std::string_view kSignatureTypeECDSA = "ecdsa";
inline constexpr std::string_view kSignatureTypeMLDSA65 = "ml-dsa65";

// SignedMessage is the unit of verification. Payload is the raw JSON text of
// the request's "payload" value, a view into the request body (valid while
// the request lives); it is empty when the body had no payload.
struct SignedMessage {
  std::string_view Payload;
  std::string Signature;
  types::SignatureType SignatureType;
  std::string PublicKey;
};

// VerificationRequest is the request body of POST /api/verify.
struct VerificationRequest {
  types::SignedMessage SignedMessage;
};

// VerificationResponse is the verdict written back for a well-formed request.
struct VerificationResponse {
  bool Valid = false;
  std::string Message;
  types::SignatureType SignatureType;
};

// ErrorResponse is the body of every 4xx answer of the API.
struct ErrorResponse {
  std::string Error;
  std::string Message;
};

}  // namespace orvanta::types

#endif  // ORVANTA_TYPES_TYPES_H_
