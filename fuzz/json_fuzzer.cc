// Fuzzes the request reader. Invariants:
// - a successful read leaves a Payload that is empty or a view into the input
//   that re-reads as exactly one JSON value, text fields that are valid
//   UTF-8, and an input that the scanner accepts as well;
// - a failed read has one of the reader's message forms, and the scanner
//   agrees on syntax errors and disagrees only on type mismatches.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/scanner.h"
#include "json/utf8.h"

namespace {

// The trap prints nothing, so what serves to label the call in the source; the cast below keeps it
// from being reported as unused.
void Check(bool ok, const char* what) {
  if (!ok) {
    __builtin_trap();
  }
  (void)what;
}

// ASCII bytes are stepped over here and the helper sees only bytes from 0x80 up. Its 0 has to end
// the loop, because adding it to i would never advance.
bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = orvanta::json::Utf8SequenceLength(s, i);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  // The size test comes first, as the subtraction would wrap for a tail longer than s.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Checks the fixed start and a known ending but not the quoted character between them. The start
// is 19 characters including the opening quote, and each ending begins with the closing one.
bool IsSyntaxMessage(std::string_view m) {
  static constexpr std::string_view kContexts[] = {
      "' looking for beginning of value",
      "' looking for beginning of object key string",
      "' after object key",
      "' after object key:value pair",
      "' after array element",
      "' in string literal",
      "' in string escape code",
      "' in \\u hexadecimal character escape",
      "' in numeric literal",
      "' after decimal point in numeric literal",
      "' in exponent of numeric literal",
      "' in literal true (expecting 'r')",
      "' in literal true (expecting 'u')",
      "' in literal true (expecting 'e')",
      "' in literal false (expecting 'a')",
      "' in literal false (expecting 'l')",
      "' in literal false (expecting 's')",
      "' in literal false (expecting 'e')",
      "' in literal null (expecting 'u')",
      "' in literal null (expecting 'l')",
      "' exceeded max depth",
  };
  if (m.substr(0, 19) != "invalid character '") {
    return false;
  }
  for (std::string_view c : kContexts) {
    if (EndsWith(m, c)) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto req = orvanta::json::ReadVerificationRequest(in);
  auto skipped = orvanta::json::SkipValue(in);
  if (req) {
    Check(skipped.has_value(), "scanner refused a value the reader took");
    const auto& m = req->SignedMessage;
    // An empty Payload is accepted as it is; the checks inside need at least one byte, front()
    // above all.
    if (!m.Payload.empty()) {
      // Both ends are tested, so a view that starts inside the input but runs past it traps too.
      Check(m.Payload.data() >= in.data() &&
                m.Payload.data() + m.Payload.size() <= in.data() + in.size(),
            "payload is not a view into the input");
      auto end = orvanta::json::SkipValue(m.Payload);
      // A scan that stops short of the payload's end means that something follows the value.
      Check(end.has_value() && *end == m.Payload.size(),
            "payload is not one complete value");
      const char first = m.Payload.front();
      // The end offset says nothing about where the value begins, so the four JSON white-space
      // characters are ruled out separately.
      Check(first != ' ' && first != '\t' && first != '\n' && first != '\r',
            "payload starts with white space");
    }
    Check(IsValidUtf8(m.Signature) && IsValidUtf8(m.SignatureType) &&
              IsValidUtf8(m.PublicKey),
          "text field is not valid UTF-8");
    return 0;
  }
  const std::string& msg = req.error().message;
  // A type mismatch concerns well-formed JSON, so the scanner has to accept it. This branch
  // returns early because the last check demands the opposite.
  if (msg.starts_with("json: cannot unmarshal ")) {
    Check(skipped.has_value(), "mismatch reported for invalid JSON");
    return 0;
  }
  Check(msg == "EOF" || msg == "unexpected EOF" || IsSyntaxMessage(msg),
        "unknown error form");
  // The scanner has to fail with the identical text, not just fail. Testing !skipped first
  // matters, since error() may be read only when there is no value.
  Check(!skipped && skipped.error().message == msg,
        "scanner and reader disagree on a syntax error");
  return 0;
}
