#ifndef ORVANTA_JSON_WRITER_H_
#define ORVANTA_JSON_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "types/types.h"

namespace orvanta::json {

// AppendString appends `s` to `out` as a JSON string, HTML-safe: '"' and '\'
// escaped by a backslash; \b \f \n \r \t; every other byte below 0x20 and
// each of < > & as \u00xx; U+2028 and U+2029 as \u2028 and \u2029; each byte
// that begins no valid UTF-8 sequence as \ufffd; everything else as is.
void AppendString(std::string& out, std::string_view s);

// Writer builds an indented JSON document: two spaces per level, one member
// or element per line, ": " after a key, and a line feed after the last
// closing bracket. Calls must form a single well-nested value, at most 64
// levels deep.
class Writer {
 public:
  // Writer starts a document with room for `capacity` bytes, so that one
  // whose size the caller knows is written into a single allocation.
  explicit Writer(size_t capacity = 128) { out_.reserve(capacity); }

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);
  void String(std::string_view s);
  void Bool(bool b);

  // Finish returns the document with its final line feed.
  std::string Finish() &&;

 private:
  void Open(char bracket);
  void Close(char bracket);
  // BeforeValue starts a new line for an array element (keys do it for
  // members).
  void BeforeValue();
  void NewItem();

  std::string out_;
  int depth_ = 0;          // containers open
  uint64_t nonEmpty_ = 0;  // bit d: the container at level d + 1 has an item
  bool afterKey_ = false;
};

// Marshal writes a wire record in the indented layout, members in
// declaration order. None of them can fail.
std::string Marshal(const types::VerificationResponse& r);
std::string Marshal(const types::ErrorResponse& r);
// Marshal writes the health document, keys in ascending byte order.
std::string Marshal(const types::HealthDocument& doc);

}  // namespace orvanta::json

#endif  // ORVANTA_JSON_WRITER_H_
