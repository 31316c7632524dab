#include "json/scanner.h"

#include "json/escape.h"
#include "json/string_scan.h"
#include "json/utf8.h"
#include "util/ascii.h"
#include "util/hex.h"

namespace orvanta::json {

namespace {

// Hex4 reads the four hex digits at s (already validated).
uint32_t Hex4(const char* s) {
  uint32_t r = 0;
  for (int k = 0; k < 4; ++k) {
    r = r << 4 | kHexDigitValues[static_cast<uint8_t>(s[k])];
  }
  return r;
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
    case '\a':
      out.append("\\a");
      break;
    case '\v':
      out.append("\\v");
      break;
    default:
      if (const std::string_view e = ShortEscape(c); !e.empty()) {
        out.append(e);
      } else if (c < 0x20 || c == 0x7F) {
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

}  // namespace

void DecodeString(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  for (;;) {
    // The body holds no quotation mark or control byte of its own: the run
    // ends at a backslash or at the end.
    bool ascii = true;
    const size_t end = i + OrdinaryRun(s.substr(i), &ascii);
    if (ascii) {
      out.append(s.substr(i, end - i));
      i = end;
    }
    // A valid UTF-8 sequence holds no backslash, so each one ends inside
    // the run.
    while (i < end) {
      const auto c = static_cast<uint8_t>(s[i]);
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
    if (i == s.size()) {
      return;
    }
    // s[i] is a backslash.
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
  }
}

Scanner::Failure Scanner::SyntaxError(std::string_view context) const {
  std::string m = "invalid character ";
  AppendQuotedByte(m, static_cast<uint8_t>(in_[pos_]));
  m.push_back(' ');
  m.append(context);
  return Failure(Error{std::move(m)});
}

Result<void> Scanner::Begin() {
  SkipSpace();
  if (AtEnd()) {
    return Failure(Error{"EOF"});
  }
  return {};
}

Result<ValueKind> Scanner::NextValue() {
  SkipSpace();
  if (AtEnd()) {
    return UnexpectedEOF();
  }
  switch (in_[pos_]) {
    case '{':
      return ValueKind::kObject;
    case '[':
      return ValueKind::kArray;
    case '"':
      return ValueKind::kString;
    case 't':
      return ValueKind::kTrue;
    case 'f':
      return ValueKind::kFalse;
    case 'n':
      return ValueKind::kNull;
    default:
      if (in_[pos_] != '-' && !IsDigit(in_[pos_])) {
        return SyntaxError("looking for beginning of value");
      }
      return ValueKind::kNumber;
  }
}

Result<std::string_view> Scanner::ReadString(bool* plain) {
  ++pos_;
  const size_t start = pos_;
  *plain = true;
  for (;;) {
    // Everything up to the next quotation mark, backslash or control byte
    // is taken as it is.
    pos_ += OrdinaryRun(in_.substr(pos_), plain);
    if (AtEnd()) {
      return UnexpectedEOF();
    }
    const auto c = static_cast<uint8_t>(in_[pos_]);
    if (c == '"') {
      const std::string_view body = in_.substr(start, pos_ - start);
      ++pos_;
      return body;
    }
    if (c != '\\') {
      return SyntaxError("in string literal");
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
Result<void> Scanner::ScanNumber() {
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
Result<void> Scanner::ScanLiteral(std::string_view word) {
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

Result<bool> Scanner::OpenObject() {
  auto more = Open(true);
  if (more && *more) {
    if (auto r = ExpectKey(); !r) {
      return Failure(r.error());
    }
  }
  return more;
}

Result<std::string_view> Scanner::ReadKey(bool* plain) {
  auto key = ReadString(plain);
  if (!key) {
    return key;
  }
  if (auto r = AfterKey(); !r) {
    return Failure(r.error());
  }
  return key;
}

Result<bool> Scanner::NextMember() {
  SkipSpace();
  if (AtEnd()) {
    return UnexpectedEOF();
  }
  if (in_[pos_] == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (in_[pos_] != ',') {
    return SyntaxError("after object key:value pair");
  }
  ++pos_;
  if (auto r = ExpectKey(); !r) {
    return Failure(r.error());
  }
  return true;
}

// SkipValue walks the value as a loop rather than by recursion, so that
// nesting costs one bit per level and no stack.
Result<void> Scanner::SkipValue() {
  const int base = depth_;
  for (;;) {
    // A value begins here.
    auto kind = NextValue();
    if (!kind) {
      return Failure(kind.error());
    }
    switch (*kind) {
      case ValueKind::kObject: {
        auto member = OpenObject();
        if (!member) {
          return Failure(member.error());
        }
        if (!*member) {
          break;
        }
        if (auto r = SkipKey(); !r) {
          return r;
        }
        continue;
      }
      case ValueKind::kArray: {
        auto element = Open(false);
        if (!element) {
          return Failure(element.error());
        }
        if (!*element) {
          break;
        }
        continue;
      }
      case ValueKind::kString: {
        bool plain = false;
        if (auto body = ReadString(&plain); !body) {
          return Failure(body.error());
        }
        break;
      }
      case ValueKind::kTrue:
      case ValueKind::kFalse:
      case ValueKind::kNull: {
        const std::string_view word = *kind == ValueKind::kTrue    ? "true"
                                      : *kind == ValueKind::kFalse ? "false"
                                                                   : "null";
        if (auto r = ScanLiteral(word); !r) {
          return r;
        }
        break;
      }
      case ValueKind::kNumber:
        if (auto r = ScanNumber(); !r) {
          return r;
        }
        break;
    }
    // A value has ended: close the containers that end here, and stop at
    // the start of the next value or when the value begun at `base` is
    // complete.
    for (;;) {
      if (depth_ == base) {
        return {};
      }
      if (InObject()) {
        auto member = NextMember();
        if (!member) {
          return Failure(member.error());
        }
        if (!*member) {
          continue;
        }
        if (auto r = SkipKey(); !r) {
          return r;
        }
        break;
      }
      SkipSpace();
      if (AtEnd()) {
        return UnexpectedEOF();
      }
      if (in_[pos_] == ']') {
        ++pos_;
        --depth_;
        continue;
      }
      if (in_[pos_] != ',') {
        return SyntaxError("after array element");
      }
      ++pos_;
      break;
    }
  }
}

Result<size_t> SkipValue(std::string_view text) {
  Scanner scanner(text);
  if (auto r = scanner.Begin(); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = scanner.SkipValue(); !r) {
    return std::unexpected(r.error());
  }
  return scanner.pos();
}

}  // namespace orvanta::json
