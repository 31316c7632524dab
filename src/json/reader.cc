#include "json/reader.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "json/scanner.h"
#include "util/ascii.h"

namespace orvanta::json {

namespace {

// Target says what the value about to be read fills.
enum class Target : uint8_t {
  kSkip,           // nothing: validated and dropped
  kRecord,         // the VerificationRequest itself
  kSignedMessage,  // VerificationRequest.SignedMessage
  kPayload,        // SignedMessage.Payload, kept as raw text
  kSignature,
  kSignatureType,
  kPublicKey,
};

// FoldEquals compares a decoded key with an ASCII field name under Unicode
// simple case folding. Beside the ASCII letters, only U+017F (long s) and
// U+212A (Kelvin sign) fold to ASCII letters, "s" and "k". `ascii` tells
// that the key holds no byte of 0x80 and above.
bool FoldEquals(std::string_view key, std::string_view name, bool ascii) {
  // Each character of the name matches one byte of the key, or two or three
  // for those two: a key of the name's length matches only byte for byte, a
  // shorter one never, nor a longer one of ASCII only.
  if (key.size() <= name.size() || ascii) {
    return EqualsIgnoreCase(key, name);
  }
  size_t i = 0;
  size_t j = 0;
  while (i < key.size() && j < name.size()) {
    const char want = ToLowerAscii(name[j]);
    if (static_cast<uint8_t>(key[i]) < 0x80) {
      if (ToLowerAscii(key[i]) != want) {
        return false;
      }
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
    ++j;
  }
  return i == key.size() && j == name.size();
}

// KindName names a value's kind as a type mismatch reports it.
const char* KindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kObject:
      return "object";
    case ValueKind::kArray:
      return "array";
    case ValueKind::kString:
      return "string";
    case ValueKind::kNumber:
      return "number";
    default:  // true and false; null fits every member
      return "bool";
  }
}

// Binder fills a VerificationRequest from one JSON value in a single pass
// of a Scanner: members it does not select are only checked, and a member
// of the wrong kind is remembered (the first one) but does not stop the
// reading, so a syntax error anywhere in the value is reported before it.
class Binder {
 public:
  Binder(std::string_view in, types::VerificationRequest* req)
      : in_(in), scanner_(in), req_(req) {}

  Result<void> Run();

 private:
  using Failure = std::unexpected<Error>;

  Result<void> Value(Target t);
  Result<void> Members(Target t);
  Target MemberTarget(Target object, std::string_view raw, bool plain);
  void SetText(Target t, std::string_view body, bool plain);

  void Mismatch(ValueKind kind, Target t) {
    if (mismatchKind_ == nullptr) {
      mismatchKind_ = KindName(kind);
      mismatchTarget_ = t;
    }
  }

  Error MismatchError() const;

  std::string_view in_;
  Scanner scanner_;
  types::VerificationRequest* req_;
  const char* mismatchKind_ = nullptr;
  Target mismatchTarget_ = Target::kSkip;
  // The decoded text of a key or a member that needed decoding, kept from
  // one to the next for its capacity.
  std::string scratch_;
};

Error Binder::MismatchError() const {
  std::string m = "json: cannot unmarshal ";
  m.append(mismatchKind_);
  switch (mismatchTarget_) {
    case Target::kRecord:
      m.append(" into value of type VerificationRequest");
      break;
    case Target::kSignedMessage:
      m.append(" into field signedMessage of type SignedMessage");
      break;
    case Target::kSignature:
      m.append(" into field signedMessage.signature of type string");
      break;
    case Target::kSignatureType:
      m.append(" into field signedMessage.signatureType of type string");
      break;
    default:
      m.append(" into field signedMessage.publicKey of type string");
      break;
  }
  return Error{std::move(m)};
}

// SetText stores the text of a string member: the signature type's as a
// copy; the signature's and the key's as a view of the body where the
// string is its own text, else of a decoded copy that the request keeps.
void Binder::SetText(Target t, std::string_view body, bool plain) {
  auto& msg = req_->SignedMessage;
  if (t == Target::kSignatureType) {
    if (plain) {
      msg.SignatureType.assign(body);
    } else {
      DecodeString(body, msg.SignatureType);
    }
    return;
  }
  std::string_view text = body;
  if (!plain) {
    DecodeString(body, scratch_);
    auto& kept = req_->decoded.emplace_back(
        std::make_unique_for_overwrite<char[]>(scratch_.size()));
    std::memcpy(kept.get(), scratch_.data(), scratch_.size());
    text = std::string_view(kept.get(), scratch_.size());
  }
  (t == Target::kSignature ? msg.Signature : msg.PublicKey) = text;
}

// MemberTarget says what the member with the raw key `raw` of an object
// that fills `object` fills. Keys match field names without regard to
// case; the key is decoded only when it is not its own text.
Target Binder::MemberTarget(Target object, std::string_view raw, bool plain) {
  std::string_view key = raw;
  if (!plain) {
    DecodeString(raw, scratch_);
    key = scratch_;
  }
  if (object == Target::kRecord) {
    return FoldEquals(key, "signedMessage", plain) ? Target::kSignedMessage
                                                   : Target::kSkip;
  }
  if (FoldEquals(key, "payload", plain)) {
    return Target::kPayload;
  }
  if (FoldEquals(key, "signature", plain)) {
    return Target::kSignature;
  }
  if (FoldEquals(key, "signatureType", plain)) {
    return Target::kSignatureType;
  }
  if (FoldEquals(key, "publicKey", plain)) {
    return Target::kPublicKey;
  }
  return Target::kSkip;
}

// Value reads the value at the scanner's position into what `t` names.
Result<void> Binder::Value(Target t) {
  if (t == Target::kSkip) {
    return scanner_.SkipValue();
  }
  const auto kind = scanner_.NextValue();
  if (!kind) {
    return Failure(kind.error());
  }
  if (t == Target::kPayload) {
    // Any value fits; it is kept as the text it was written as.
    const size_t start = scanner_.pos();
    if (auto r = scanner_.SkipValue(); !r) {
      return r;
    }
    req_->SignedMessage.Payload = in_.substr(start, scanner_.pos() - start);
    return {};
  }
  const bool record = t == Target::kRecord || t == Target::kSignedMessage;
  if (record && *kind == ValueKind::kObject) {
    return Members(t);
  }
  if (!record && *kind == ValueKind::kString) {
    bool plain = false;
    auto body = scanner_.ReadString(&plain);
    if (!body) {
      return Failure(body.error());
    }
    SetText(t, *body, plain);
    return {};
  }
  // null leaves a member as it is; every other kind is a mismatch, and the
  // value is still checked.
  if (*kind != ValueKind::kNull) {
    Mismatch(*kind, t);
  }
  return scanner_.SkipValue();
}

// Members reads the object at the scanner's position, which fills `t`.
Result<void> Binder::Members(Target t) {
  auto more = scanner_.OpenObject();
  while (more && *more) {
    bool plain = false;
    auto raw = scanner_.ReadKey(&plain);
    if (!raw) {
      return Failure(raw.error());
    }
    if (auto r = Value(MemberTarget(t, *raw, plain)); !r) {
      return r;
    }
    more = scanner_.NextMember();
  }
  if (!more) {
    return Failure(more.error());
  }
  return {};
}

Result<void> Binder::Run() {
  if (auto r = scanner_.Begin(); !r) {
    return r;
  }
  if (auto r = Value(Target::kRecord); !r) {
    return r;
  }
  if (mismatchKind_ != nullptr) {
    return Failure(MismatchError());
  }
  return {};
}

}  // namespace

Result<types::VerificationRequest> ReadVerificationRequest(
    std::string_view body) {
  types::VerificationRequest req;
  Binder binder(body, &req);
  if (auto r = binder.Run(); !r) {
    return std::unexpected(r.error());
  }
  return req;
}

}  // namespace orvanta::json
