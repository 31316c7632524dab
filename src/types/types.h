#ifndef ORVANTA_TYPES_TYPES_H_
#define ORVANTA_TYPES_TYPES_H_

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// HealthDocument is the body of GET /api/health: a map from keys to a string
// or an array of strings, written in ascending byte order of its keys.
using HealthDocument =
    std::map<std::string, std::variant<std::string, std::vector<std::string>>>;

}  // namespace orvanta::types

#endif  // ORVANTA_TYPES_TYPES_H_
