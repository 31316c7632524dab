#ifndef ORVANTA_JSON_SCANNER_H_
#define ORVANTA_JSON_SCANNER_H_

// The JSON grammar (RFC 8259) over a text where it lies, with the exact
// texts of its errors. It fills no record: a binding drives it (reader.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orvanta::json {

// kMaxDepth is the deepest nesting of objects and arrays accepted; the outer
// value is level 1.
inline constexpr int kMaxDepth = 10000;

// ValueKind is what a value is, told by its first byte.
enum class ValueKind : uint8_t {
  kObject,
  kArray,
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
};

// Scanner reads one JSON value from the front of a text, a step at a time,
// and checks every byte it passes. Errors are "unexpected EOF" for a text
// cut short and "invalid character 'c' <context>" for a syntax error; once
// a call has failed the scanner must not be used again. The text must
// outlive the scanner and every view it returns.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : in_(text) {}

  // Begin skips the white space before the value. Fails with "EOF" when
  // nothing else is there.
  [[nodiscard]] Result<void> Begin();

  // NextValue skips white space and tells what the value starting there is,
  // consuming nothing else; pos() is then its first byte. Fails when the
  // text ends or no value can start there.
  [[nodiscard]] Result<ValueKind> NextValue();

  // SkipValue reads the whole value that starts after any white space at
  // pos(), nested values included, and stops just past its last byte.
  [[nodiscard]] Result<void> SkipValue();

  // ReadString reads the string at pos() (NextValue said kString) and
  // returns its body without the quotation marks, undecoded. *plain is set
  // when the body holds neither escapes nor bytes of 0x80 and above, so it
  // is its own text; otherwise DecodeString gives the text.
  [[nodiscard]] Result<std::string_view> ReadString(bool* plain);

  // OpenObject enters the object at pos() (NextValue said kObject). Returns
  // true when a member follows, whose key ReadKey reads next, and false for
  // an empty object, which is then read whole. Fails past kMaxDepth.
  [[nodiscard]] Result<bool> OpenObject();

  // ReadKey reads a member's key and its colon; the value follows. The key
  // is returned as ReadString returns a string.
  [[nodiscard]] Result<std::string_view> ReadKey(bool* plain);

  // NextMember runs after a member's value: returns true when another
  // member follows (ReadKey next) and false when the object has ended.
  [[nodiscard]] Result<bool> NextMember();

  // pos is the offset of the next unread byte.
  size_t pos() const { return pos_; }

 private:
  using Failure = std::unexpected<Error>;

  bool AtEnd() const { return pos_ == in_.size(); }
  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) {
      ++pos_;
    }
  }
  static bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }
  Failure SyntaxError(std::string_view context) const;
  static Failure UnexpectedEOF() { return Failure(Error{"unexpected EOF"}); }

  // Open enters the object or array whose opening bracket is at pos():
  // true when something follows, false for an empty one, then read whole.
  Result<bool> Open(bool object) {
    if (!Push(object)) {
      return SyntaxError("exceeded max depth");
    }
    ++pos_;
    SkipSpace();
    if (AtEnd()) {
      return UnexpectedEOF();
    }
    if (in_[pos_] == (object ? '}' : ']')) {
      ++pos_;
      --depth_;
      return false;
    }
    return true;
  }
  // Push opens an object or array at pos(); false past kMaxDepth.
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

  // SkipKey reads a member's key and colon, dropping the key.
  Result<void> SkipKey() {
    bool plain = false;
    if (auto key = ReadKey(&plain); !key) {
      return Failure(key.error());
    }
    return {};
  }
  Result<void> ScanNumber();
  Result<void> ScanLiteral(std::string_view word);
  // AfterKey reads the colon after a key.
  Result<void> AfterKey() {
    SkipSpace();
    if (pos_ < in_.size() && in_[pos_] == ':') {
      ++pos_;
      return {};
    }
    return AtEnd() ? UnexpectedEOF() : SyntaxError("after object key");
  }
  // ExpectKey runs after a comma in an object: a key must follow.
  Result<void> ExpectKey() {
    SkipSpace();
    if (pos_ < in_.size() && in_[pos_] == '"') {
      return {};
    }
    return AtEnd() ? UnexpectedEOF()
                   : SyntaxError("looking for beginning of object key string");
  }

  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
  // Bit d is set when the container at level d+1 is an object.
  uint64_t kinds_[(kMaxDepth + 63) / 64];
};

// DecodeString resolves the escapes of a string body that a Scanner has
// checked, and replaces each byte that begins no valid UTF-8 sequence by
// U+FFFD. A surrogate pair written as two escapes becomes one character; a
// lone surrogate becomes U+FFFD. `out` is replaced.
void DecodeString(std::string_view body, std::string& out);

// SkipValue checks the first JSON value of `text`, filling nothing. Returns
// the offset just past the value's last byte (bytes after it are not
// looked at), or "EOF" for a text of white space only and the errors of
// Scanner.
[[nodiscard]] Result<size_t> SkipValue(std::string_view text);

}  // namespace orvanta::json

#endif  // ORVANTA_JSON_SCANNER_H_
