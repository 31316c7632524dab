#include "json/reader.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "json/utf8.h"
#include "util/ascii.h"
#include "util/hex.h"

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

bool IsTextTarget(Target t) {
  return t == Target::kSignature || t == Target::kSignatureType ||
         t == Target::kPublicKey;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Hex4 reads the four hex digits at s (already validated).
uint32_t Hex4(const char* s) {
  uint32_t r = 0;
  for (int k = 0; k < 4; ++k) {
    r = r << 4 | kHexDigitValues[static_cast<uint8_t>(s[k])];
  }
  return r;
}

// HasSpecialByte tells whether any of the eight bytes at p is a quotation
// mark, a backslash, below 0x20 or 0x80 and above.
bool HasSpecialByte(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t v;
  std::memcpy(&v, p, 8);
  const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const uint64_t below_space = (v - 0x20 * kOnes) & ~v & kHigh;
  return ((v & kHigh) | below_space | has_zero(v ^ ('"' * kOnes)) |
          has_zero(v ^ ('\\' * kOnes))) != 0;
}

// AppendQuotedByte writes `c` between single quotes for a syntax error: a
// printable ASCII byte as itself (a single quote and a backslash escaped),
// a control byte as \a \b \f \n \r \t \v or \xNN, and a byte of 0x80 and
// above as the character U+0080 to U+00FF, in UTF-8 where that character is
// printable and as \u00NN where it is not.
void AppendQuotedByte(std::string& out, uint8_t c) {
  out.push_back('\'');
  switch (c) {
    case '\'':
      out.append("\\'");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\a':
      out.append("\\a");
      break;
    case '\b':
      out.append("\\b");
      break;
    case '\f':
      out.append("\\f");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\r':
      out.append("\\r");
      break;
    case '\t':
      out.append("\\t");
      break;
    case '\v':
      out.append("\\v");
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        out.append("\\x");
        AppendHexByte(out, c);
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else if (c <= 0xA0 || c == 0xAD) {
        out.append("\\u00");
        AppendHexByte(out, c);
      } else {
        AppendUtf8(out, c);
      }
  }
  out.push_back('\'');
}

// DecodeString resolves the escapes of a validated string body and replaces
// each byte that begins no valid UTF-8 sequence by U+FFFD. A surrogate pair
// written as two escapes becomes one character; a lone surrogate becomes
// U+FFFD.
void DecodeString(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c == '\\') {
      const char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          continue;
        case 'f':
          out.push_back('\f');
          continue;
        case 'n':
          out.push_back('\n');
          continue;
        case 'r':
          out.push_back('\r');
          continue;
        case 't':
          out.push_back('\t');
          continue;
        case 'u':
          break;
        default:  // '"', '\\' and '/'
          out.push_back(e);
          continue;
      }
      uint32_t r = Hex4(s.data() + i);
      i += 4;
      if (r >= 0xD800 && r <= 0xDFFF) {
        const bool pair =
            r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u';
        const uint32_t low = pair ? Hex4(s.data() + i + 2) : 0;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        } else {
          r = 0xFFFD;
        }
      }
      AppendUtf8(out, r);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

// FoldEquals compares a decoded key with an ASCII field name under Unicode
// simple case folding. Beside the ASCII letters, only U+017F (long s) and
// U+212A (Kelvin sign) fold to ASCII letters, "s" and "k".
bool FoldEquals(std::string_view key, std::string_view name) {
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

// Parser reads one JSON value in a single pass: it checks all of it and,
// given a request to fill, fills the members the value selects.
class Parser {
 public:
  Parser(std::string_view in, types::VerificationRequest* req)
      : in_(in), req_(req) {}

  Result<size_t> Run(Target top);

 private:
  using Failure = std::unexpected<Error>;

  bool AtEnd() const { return pos_ == in_.size(); }

  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) {
      ++pos_;
    }
  }

  Failure SyntaxError(std::string_view context) const {
    std::string m = "invalid character ";
    AppendQuotedByte(m, static_cast<uint8_t>(in_[pos_]));
    m.push_back(' ');
    m.append(context);
    return Failure(Error{std::move(m)});
  }

  static Failure UnexpectedEOF() { return Failure(Error{"unexpected EOF"}); }

  void Mismatch(const char* kind, Target t) {
    if (mismatchKind_ == nullptr) {
      mismatchKind_ = kind;
      mismatchTarget_ = t;
    }
  }

  Error MismatchError() const;

  // Push opens an object or array; false past kMaxDepth.
  bool Push(bool object) {
    if (depth_ == kMaxDepth) {
      return false;
    }
    const uint64_t bit = uint64_t{1} << (depth_ % 64);
    if (object) {
      kinds_[depth_ / 64] |= bit;
    } else {
      kinds_[depth_ / 64] &= ~bit;
    }
    ++depth_;
    return true;
  }

  bool InObject() const {
    return (kinds_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64) & 1) != 0;
  }

  Result<std::string_view> ScanString(bool* plain);
  Result<void> ScanNumber();
  Result<void> ScanLiteral(std::string_view word);
  Result<Target> ReadKey();
  Result<bool> AfterValue(Target* next);
  void SetText(Target t, std::string_view body, bool plain);

  std::string_view in_;
  types::VerificationRequest* req_;
  size_t pos_ = 0;
  int depth_ = 0;
  // Bit d is set when the container at level d+1 is an object.
  uint64_t kinds_[(kMaxDepth + 63) / 64];
  // What the object at level 1 and 2 fills (index by level).
  Target roles_[3] = {};
  // Start and level of the payload value while it is being read.
  size_t rawStart_ = 0;
  int rawDepth_ = -1;
  const char* mismatchKind_ = nullptr;
  Target mismatchTarget_ = Target::kSkip;
  std::string key_;
};

Error Parser::MismatchError() const {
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
void Parser::SetText(Target t, std::string_view body, bool plain) {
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
    std::string decoded;
    DecodeString(body, decoded);
    auto& kept = req_->decoded.emplace_back(
        std::make_unique_for_overwrite<char[]>(decoded.size()));
    std::memcpy(kept.get(), decoded.data(), decoded.size());
    text = std::string_view(kept.get(), decoded.size());
  }
  (t == Target::kSignature ? msg.Signature : msg.PublicKey) = text;
}

// ScanString reads the string that starts at the quotation mark at pos_ and
// returns its body without the quotation marks. *plain is set when the body
// holds neither escapes nor bytes of 0x80 and above, so it is its own text.
Result<std::string_view> Parser::ScanString(bool* plain) {
  ++pos_;
  const size_t start = pos_;
  *plain = true;
  for (;;) {
    while (pos_ + 8 <= in_.size() && !HasSpecialByte(in_.data() + pos_)) {
      pos_ += 8;
    }
    if (AtEnd()) {
      return UnexpectedEOF();
    }
    const auto c = static_cast<uint8_t>(in_[pos_]);
    if (c == '"') {
      const std::string_view body = in_.substr(start, pos_ - start);
      ++pos_;
      return body;
    }
    if (c >= 0x80) {
      *plain = false;
      ++pos_;
      continue;
    }
    if (c < 0x20) {
      return SyntaxError("in string literal");
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    *plain = false;
    ++pos_;
    if (AtEnd()) {
      return UnexpectedEOF();
    }
    switch (in_[pos_]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++pos_;
        break;
      case 'u':
        ++pos_;
        for (int k = 0; k < 4; ++k) {
          if (AtEnd()) {
            return UnexpectedEOF();
          }
          if (!IsHexDigit(in_[pos_])) {
            return SyntaxError("in \\u hexadecimal character escape");
          }
          ++pos_;
        }
        break;
      default:
        return SyntaxError("in string escape code");
    }
  }
}

// ScanNumber reads the number that starts at pos_ (RFC 8259 section 6).
Result<void> Parser::ScanNumber() {
  if (in_[pos_] == '-') {
    ++pos_;
    if (AtEnd()) {
      return UnexpectedEOF();
    }
    if (!IsDigit(in_[pos_])) {
      return SyntaxError("in numeric literal");
    }
  }
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < in_.size() && IsDigit(in_[pos_])) {
      ++pos_;
    }
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    if (AtEnd()) {
      return UnexpectedEOF();
    }
    if (!IsDigit(in_[pos_])) {
      return SyntaxError("after decimal point in numeric literal");
    }
    while (pos_ < in_.size() && IsDigit(in_[pos_])) {
      ++pos_;
    }
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) {
      ++pos_;
    }
    if (AtEnd()) {
      return UnexpectedEOF();
    }
    if (!IsDigit(in_[pos_])) {
      return SyntaxError("in exponent of numeric literal");
    }
    while (pos_ < in_.size() && IsDigit(in_[pos_])) {
      ++pos_;
    }
  }
  return {};
}

// ScanLiteral reads true, false or null, whose first letter is at pos_.
Result<void> Parser::ScanLiteral(std::string_view word) {
  ++pos_;
  for (size_t k = 1; k < word.size(); ++k) {
    if (AtEnd()) {
      return UnexpectedEOF();
    }
    if (in_[pos_] != word[k]) {
      std::string context = "in literal ";
      context.append(word);
      context.append(" (expecting '");
      context.push_back(word[k]);
      context.append("')");
      return SyntaxError(context);
    }
    ++pos_;
  }
  return {};
}

// ReadKey reads a member's key, which starts at pos_, and its colon, and
// returns what the member's value fills.
Result<Target> Parser::ReadKey() {
  bool plain = false;
  auto raw = ScanString(&plain);
  if (!raw) {
    return Failure(raw.error());
  }
  const Target role = depth_ < 3 ? roles_[depth_] : Target::kSkip;
  Target t = Target::kSkip;
  if (role != Target::kSkip) {
    std::string_view key = *raw;
    if (!plain) {
      DecodeString(*raw, key_);
      key = key_;
    }
    if (role == Target::kRecord) {
      if (FoldEquals(key, "signedMessage")) {
        t = Target::kSignedMessage;
      }
    } else if (FoldEquals(key, "payload")) {
      t = Target::kPayload;
    } else if (FoldEquals(key, "signature")) {
      t = Target::kSignature;
    } else if (FoldEquals(key, "signatureType")) {
      t = Target::kSignatureType;
    } else if (FoldEquals(key, "publicKey")) {
      t = Target::kPublicKey;
    }
  }
  SkipSpace();
  if (AtEnd()) {
    return UnexpectedEOF();
  }
  if (in_[pos_] != ':') {
    return SyntaxError("after object key");
  }
  ++pos_;
  return t;
}

// AfterValue runs after a value has ended at pos_: it closes the containers
// that end there and stops at the start of the next value (setting *next to
// what it fills) or returns true when the outermost value is complete.
Result<bool> Parser::AfterValue(Target* next) {
  for (;;) {
    if (rawDepth_ == depth_) {
      req_->SignedMessage.Payload = in_.substr(rawStart_, pos_ - rawStart_);
      rawDepth_ = -1;
    }
    if (depth_ == 0) {
      return true;
    }
    SkipSpace();
    if (AtEnd()) {
      return UnexpectedEOF();
    }
    const char c = in_[pos_];
    if (InObject()) {
      if (c == '}') {
        ++pos_;
        --depth_;
        continue;
      }
      if (c != ',') {
        return SyntaxError("after object key:value pair");
      }
      ++pos_;
      SkipSpace();
      if (AtEnd()) {
        return UnexpectedEOF();
      }
      if (in_[pos_] != '"') {
        return SyntaxError("looking for beginning of object key string");
      }
      auto t = ReadKey();
      if (!t) {
        return Failure(t.error());
      }
      *next = *t;
      return false;
    }
    if (c == ']') {
      ++pos_;
      --depth_;
      continue;
    }
    if (c != ',') {
      return SyntaxError("after array element");
    }
    ++pos_;
    *next = Target::kSkip;
    return false;
  }
}

Result<size_t> Parser::Run(Target top) {
  SkipSpace();
  if (AtEnd()) {
    return Failure(Error{"EOF"});
  }
  Target t = top;
  for (;;) {
    // A value begins here; t says what it fills.
    SkipSpace();
    if (AtEnd()) {
      return UnexpectedEOF();
    }
    if (t == Target::kPayload) {
      rawStart_ = pos_;
      rawDepth_ = depth_;
    }
    const char c = in_[pos_];
    switch (c) {
      case '{': {
        if (!Push(true)) {
          return SyntaxError("exceeded max depth");
        }
        const bool fills = t == Target::kRecord || t == Target::kSignedMessage;
        if (IsTextTarget(t)) {
          Mismatch("object", t);
        }
        if (depth_ < 3) {
          roles_[depth_] = fills ? t : Target::kSkip;
        }
        ++pos_;
        SkipSpace();
        if (AtEnd()) {
          return UnexpectedEOF();
        }
        if (in_[pos_] == '}') {
          ++pos_;
          --depth_;
          break;
        }
        if (in_[pos_] != '"') {
          return SyntaxError("looking for beginning of object key string");
        }
        auto key = ReadKey();
        if (!key) {
          return Failure(key.error());
        }
        t = *key;
        continue;
      }
      case '[':
        if (!Push(false)) {
          return SyntaxError("exceeded max depth");
        }
        if (t != Target::kSkip && t != Target::kPayload) {
          Mismatch("array", t);
        }
        ++pos_;
        SkipSpace();
        if (AtEnd()) {
          return UnexpectedEOF();
        }
        if (in_[pos_] == ']') {
          ++pos_;
          --depth_;
          break;
        }
        t = Target::kSkip;
        continue;
      case '"': {
        bool plain = false;
        auto body = ScanString(&plain);
        if (!body) {
          return Failure(body.error());
        }
        if (IsTextTarget(t)) {
          SetText(t, *body, plain);
        } else if (t == Target::kRecord || t == Target::kSignedMessage) {
          Mismatch("string", t);
        }
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        const std::string_view word =
            c == 't' ? "true" : (c == 'f' ? "false" : "null");
        if (auto r = ScanLiteral(word); !r) {
          return Failure(r.error());
        }
        if (c != 'n' && t != Target::kSkip && t != Target::kPayload) {
          Mismatch("bool", t);
        }
        break;
      }
      default:
        if (c != '-' && !IsDigit(c)) {
          return SyntaxError("looking for beginning of value");
        }
        if (auto r = ScanNumber(); !r) {
          return Failure(r.error());
        }
        if (t != Target::kSkip && t != Target::kPayload) {
          Mismatch("number", t);
        }
        break;
    }
    auto done = AfterValue(&t);
    if (!done) {
      return Failure(done.error());
    }
    if (*done) {
      break;
    }
  }
  if (mismatchKind_ != nullptr) {
    return Failure(MismatchError());
  }
  return pos_;
}

}  // namespace

Result<types::VerificationRequest> ReadVerificationRequest(
    std::string_view body) {
  types::VerificationRequest req;
  Parser parser(body, &req);
  if (auto r = parser.Run(Target::kRecord); !r) {
    return std::unexpected(r.error());
  }
  return req;
}

Result<size_t> SkipValue(std::string_view text) {
  Parser parser(text, nullptr);
  return parser.Run(Target::kSkip);
}

}  // namespace orvanta::json
