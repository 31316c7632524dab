/*
 * Turns a JSON vector file into a flat list of signature test cases. ReadJsonFile loads the text
 * and hands it to a recursive-descent parser, which moves a single position forward through it and
 * builds a tree that owns copies of its strings. LoadMldsaCases then walks that tree by member
 * name and decodes the hex fields with HexBytes. A file that cannot be opened ends as an empty
 * list, so a test has to check the list's size before it relies on a loop over it.
 */
#ifndef ORVANTA_TESTS_SIGNATURE_MLDSA65_VECTORS_H_
#define ORVANTA_TESTS_SIGNATURE_MLDSA65_VECTORS_H_

// A small reader for the Wycheproof ML-DSA vector files, shared by the core
// and the verifier tests. Just enough JSON for those files: objects, arrays,
// strings without escapes beyond \" \\ \/ and \n, numbers, true, false, null.

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::test {

// kind tells which of the other fields holds the value; the rest keep their defaults. A JSON null
// leaves everything at its default.
struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  // Gives nullptr for a missing key, and also for a value that is not an object, since its members
  // map is empty. The pointer aims into the map, so it lasts only as long as this value.
  const JsonValue* Find(const std::string& key) const {
    auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
  }
};

class JsonParser {
 public:
  // in_ is a view, so the text must outlive the parser.
  explicit JsonParser(std::string_view in) : in_(in) {}

  // Parse reads one value covering the whole input, or returns nullopt.
  std::optional<JsonValue> Parse() {
    JsonValue v;
    if (!Value(&v)) {
      return std::nullopt;
    }
    Space();
    // Anything but white space after the first value, as in "{} x", fails the parse.
    if (pos_ != in_.size()) {
      return std::nullopt;
    }
    return v;
  }

 private:
  void Space() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\n' ||
                                 in_[pos_] == '\r' || in_[pos_] == '\t')) {
      ++pos_;
    }
  }

  // Moves pos_ only on a full match. Near the end of the input substr returns a shorter view,
  // which compares unequal, so no separate length check is needed.
  bool Literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) {
      return false;
    }
    pos_ += word.size();
    return true;
  }

  bool String(std::string* out) {
    if (pos_ >= in_.size() || in_[pos_] != '"') {
      return false;
    }
    ++pos_;
    while (pos_ < in_.size() && in_[pos_] != '"') {
      char c = in_[pos_++];
      if (c == '\\') {
        if (pos_ >= in_.size()) {
          return false;
        }
        const char e = in_[pos_++];
        if (e == 'n') {
          c = '\n';
        } else if (e == '"' || e == '\\' || e == '/') {
          c = e;
        } else {
          return false;
        }
      }
      out->push_back(c);
    }
    // The loop also stops at the end of the input, and there the closing quote is missing.
    if (pos_ >= in_.size()) {
      return false;
    }
    ++pos_;
    return true;
  }

  // Reads one value at pos_ and calls itself for members and items. On an error it returns false
  // and may leave v partly filled; Parse then drops the whole tree.
  bool Value(JsonValue* v) {
    Space();
    if (pos_ >= in_.size()) {
      return false;
    }
    const char c = in_[pos_];
    if (c == '{') {
      v->kind = JsonValue::Kind::kObject;
      ++pos_;
      Space();
      // The empty object needs its own exit because the loop below demands a key first. That
      // demand also rejects a trailing comma, as in {"a":1,}.
      if (pos_ < in_.size() && in_[pos_] == '}') {
        ++pos_;
        return true;
      }
      for (;;) {
        Space();
        std::string key;
        if (!String(&key)) {
          return false;
        }
        Space();
        if (!Literal(":")) {
          return false;
        }
        if (!Value(&v->members[key])) {
          return false;
        }
        Space();
        if (Literal("}")) {
          return true;
        }
        if (!Literal(",")) {
          return false;
        }
      }
    }
    if (c == '[') {
      v->kind = JsonValue::Kind::kArray;
      ++pos_;
      Space();
      if (Literal("]")) {
        return true;
      }
      for (;;) {
        // The item is parsed in place. Nested calls grow only vectors inside that item, so the
        // pointer to back() holds until the next emplace_back here.
        v->items.emplace_back();
        if (!Value(&v->items.back())) {
          return false;
        }
        Space();
        if (Literal("]")) {
          return true;
        }
        if (!Literal(",")) {
          return false;
        }
      }
    }
    if (c == '"') {
      v->kind = JsonValue::Kind::kString;
      return String(&v->text);
    }
    if (Literal("true")) {
      v->kind = JsonValue::Kind::kBool;
      v->boolean = true;
      return true;
    }
    if (Literal("false")) {
      v->kind = JsonValue::Kind::kBool;
      return true;
    }
    if (Literal("null")) {
      return true;
    }
    const size_t start = pos_;
    while (pos_ < in_.size() &&
           std::string_view("+-.0123456789eE").find(in_[pos_]) !=
               std::string_view::npos) {
      ++pos_;
    }
    // Nothing was consumed, so no known value starts here. This is also where the "]" after the
    // comma in [1,] is rejected.
    if (pos_ == start) {
      return false;
    }
    v->kind = JsonValue::Kind::kNumber;
    v->number = std::stod(std::string(in_.substr(start, pos_ - start)));
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
};

// ReadJsonFile parses a whole file, or returns nullopt when it cannot be read
// or parsed.
inline std::optional<JsonValue> ReadJsonFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    return std::nullopt;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  // The parser only views text, but the tree it returns owns its strings and so can outlive this
  // local.
  return JsonParser(text).Parse();
}

// HexBytes decodes lower- or upper-case hex; bad digits make an empty result.
inline std::vector<uint8_t> HexBytes(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  };
  std::vector<uint8_t> out;
  // An odd digit count gives the same empty result as a bad digit or an empty input; callers
  // cannot tell these apart.
  if (hex.size() % 2 != 0) {
    return out;
  }
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      return {};
    }
    // The high digit comes first: "aF" gives 10 << 4 | 15 = 175.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// MldsaCase is one test of a Wycheproof MlDsaVerify or MlDsaSign file.
struct MldsaCase {
  int tcId = 0;
  std::string comment;
  std::vector<uint8_t> publicKey;
  std::optional<std::vector<uint8_t>> msg;  // absent for external-mu cases
  // Empty both when the file has no ctx and when its ctx is empty.
  std::vector<uint8_t> ctx;
  std::optional<std::vector<uint8_t>> mu;
  std::vector<uint8_t> sig;
  bool valid = false;
  std::vector<std::string> flags;
};

// LoadMldsaCases reads every test of a vector file, key from its group.
// Returns an empty list when the file is unreadable.
inline std::vector<MldsaCase> LoadMldsaCases(const std::string& path) {
  std::vector<MldsaCase> cases;
  auto root = ReadJsonFile(path);
  if (!root) {
    return cases;
  }
  const JsonValue* groups = root->Find("testGroups");
  if (groups == nullptr) {
    return cases;
  }
  for (const JsonValue& g : groups->items) {
    // The key belongs to the group, so it is decoded again into each of the group's tests. A group
    // without one leaves publicKey empty.
    const JsonValue* pk = g.Find("publicKey");
    for (const JsonValue& t : g.Find("tests")->items) {
      MldsaCase c;
      c.tcId = static_cast<int>(t.Find("tcId")->number);
      c.comment = t.Find("comment")->text;
      if (pk != nullptr) {
        c.publicKey = HexBytes(pk->text);
      }
      // Testing for the member keeps an empty message, which is set but holds no bytes, apart from
      // an absent one.
      if (const JsonValue* m = t.Find("msg")) {
        c.msg = HexBytes(m->text);
      }
      if (const JsonValue* x = t.Find("ctx")) {
        c.ctx = HexBytes(x->text);
      }
      if (const JsonValue* m = t.Find("mu")) {
        c.mu = HexBytes(m->text);
      }
      c.sig = HexBytes(t.Find("sig")->text);
      // Every other result string counts as not valid.
      c.valid = t.Find("result")->text == "valid";
      for (const JsonValue& f : t.Find("flags")->items) {
        c.flags.push_back(f.text);
      }
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

}  // namespace orvanta::test

#endif  // ORVANTA_TESTS_SIGNATURE_MLDSA65_VECTORS_H_
