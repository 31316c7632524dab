#ifndef ORVANTA_TYPES_TYPES_H_
#define ORVANTA_TYPES_TYPES_H_

#include <map>
#include <memory>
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
// the request lives); it is empty when the body had no payload. Signature
// and PublicKey are views of their text: into the body where it lies, or
// into the decoded copy that the VerificationRequest keeps.
struct SignedMessage {
  std::string_view Payload = {};
  std::string_view Signature = {};
  types::SignatureType SignatureType = {};
  std::string_view PublicKey = {};
};

// VerificationRequest is the request body of POST /api/verify. `decoded`
// holds the text of the members whose JSON strings needed decoding
// (escapes, invalid UTF-8); it moves without moving that text, so the views
// into it stay valid, and the request is not copied.
struct VerificationRequest {
  types::SignedMessage SignedMessage;
  std::vector<std::unique_ptr<char[]>> decoded = {};
};

// VerificationResponse is the verdict written back for a well-formed request.
struct VerificationResponse {
  bool Valid = false;
  std::string Message;
  types::SignatureType SignatureType = {};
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
