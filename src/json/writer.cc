/*
 * Turns strings and the service's response records into indented JSON text. Each Marshal drives a
 * Writer, calling Key before each member's value, and takes the buffer out with Finish. Separators
 * are written before an item, not after it: NewItem adds the comma and the new line, so nothing
 * has to be taken back when a container closes. Which containers already hold an item is kept as
 * one bit per level.
 */
#include "json/writer.h"

#include <array>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "json/escape.h"
#include "json/utf8.h"
#include "util/hex.h"

namespace orvanta::json {

namespace {

// kPlainAscii[c] is true for ASCII bytes copied as they are.
constexpr std::array<bool, 128> MakePlainAscii() {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[c] = true;
  }
  t['"'] = false;
  t['\\'] = false;
  t['<'] = false;
  t['>'] = false;
  t['&'] = false;
  return t;
}

constexpr std::array<bool, 128> kPlainAscii = MakePlainAscii();

}  // namespace

// Ordinary bytes are not copied singly: `start` marks a pending run, which is flushed in one
// append when a byte needs escaping, and once more at the end.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80 && kPlainAscii[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A length of 3 also proves that s[i + 1] and s[i + 2] exist, so the reads below stay in
      // bounds.
      const size_t n = Utf8SequenceLength(s, i);
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      const bool separator = n == 3 && c == 0xE2 &&
                             static_cast<uint8_t>(s[i + 1]) == 0x80 &&
                             (static_cast<uint8_t>(s[i + 2]) & 0xFE) == 0xA8;
      if (n != 0 && !separator) {
        i += n;
        continue;
      }
      out.append(s.substr(start, i - start));
      if (n == 0) {
        out.append("\\ufffd");
        i += 1;
      } else {
        out.append(static_cast<uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028"
                                                          : "\\u2029");
        i += 3;
      }
      start = i;
      continue;
    }
    out.append(s.substr(start, i - start));
    if (c == '"') {
      out.append("\\\"");
    } else if (const std::string_view e = ShortEscape(c); !e.empty()) {
      out.append(e);
    } else {
      out.append("\\u00");
      AppendHexByte(out, c);
    }
    ++i;
    start = i;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void Writer::NewItem() {
  if (depth_ == 0) {
    return;
  }
  // Level 1 uses bit 0, so depth_ must stay within 1 to 64 for the shift to be defined.
  const uint64_t bit = uint64_t{1} << (depth_ - 1);
  if ((nonEmpty_ & bit) != 0) {
    out_.push_back(',');
  }
  nonEmpty_ |= bit;
  out_.push_back('\n');
  out_.append(2 * static_cast<size_t>(depth_), ' ');
}

// A value after a key stays on the key's line; the flag is spent here so that the next item starts
// its own line.
void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  NewItem();
}

void Writer::Open(char bracket) {
  BeforeValue();
  out_.push_back(bracket);
  // An earlier container at this level may have left its bit set; uncleared, the first item here
  // would get a comma before it.
  nonEmpty_ &= ~(uint64_t{1} << depth_);
  ++depth_;
}

void Writer::Close(char bracket) {
  // Lowered first, so that depth_ is both this container's bit index and the indent of its closing
  // bracket. An empty one closes on the same line, as [].
  --depth_;
  const bool empty = (nonEmpty_ >> depth_ & 1) == 0;
  if (!empty) {
    out_.push_back('\n');
    out_.append(2 * static_cast<size_t>(depth_), ' ');
  }
  out_.push_back(bracket);
}

void Writer::Key(std::string_view key) {
  NewItem();
  AppendString(out_, key);
  out_.append(": ");
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_.append(b ? "true" : "false");
}

std::string Writer::Finish() && {
  out_.push_back('\n');
  return std::move(out_);
}

// Each Marshal of a record reserves the size of its layout with the texts
// written unescaped, which is all it needs unless they hold escapes.

std::string Marshal(const types::VerificationResponse& r) {
  // 61 is the layout with empty texts and "false": 2 + 18 + 17 + 22 for the opening and the
  // members, 2 for the closing bracket and line feed.
  Writer w(61 + r.Message.size() + r.SignatureType.size());
  w.BeginObject();
  w.Key("valid");
  w.Bool(r.Valid);
  w.Key("message");
  w.String(r.Message);
  w.Key("signatureType");
  w.String(r.SignatureType);
  w.EndObject();
  return std::move(w).Finish();
}

std::string Marshal(const types::ErrorResponse& r) {
  Writer w(35 + r.Error.size() + r.Message.size());
  w.BeginObject();
  w.Key("error");
  w.String(r.Error);
  w.Key("message");
  w.String(r.Message);
  w.EndObject();
  return std::move(w).Finish();
}

std::string Marshal(const types::HealthDocument& doc) {
  Writer w;
  w.BeginObject();
  // std::map orders std::string keys by std::char_traits<char>::compare,
  // which compares as unsigned bytes.
  for (const auto& [key, value] : doc) {
    w.Key(key);
    std::visit(
        [&w](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>,
                                       std::string>) {
            w.String(v);
          } else {
            w.BeginArray();
            for (const auto& s : v) {
              w.String(s);
            }
            w.EndArray();
          }
        },
        value);
  }
  w.EndObject();
  return std::move(w).Finish();
}

}  // namespace orvanta::json
