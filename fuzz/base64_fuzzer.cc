// Fuzzes the text-to-bytes rule. Invariants:
// - decodeBase64OrHex is decodeBase64 when that succeeds, else decodeHex;
// - a base64 success re-encodes (canonically) to a text that decodes to the
//   same bytes, and yields 3 bytes per 4 symbols less one per "=";
// - a hex success yields size/2 bytes that re-encode to the text, ignoring
//   case.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "signature/verifier.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

std::string EncodeBase64(const std::vector<uint8_t>& b) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < b.size(); i += 3) {
    const size_t n = b.size() - i < 3 ? b.size() - i : 3;
    uint32_t w = static_cast<uint32_t>(b[i]) << 16;
    if (n > 1) {
      w |= static_cast<uint32_t>(b[i + 1]) << 8;
    }
    if (n > 2) {
      w |= b[i + 2];
    }
    s.push_back(kAlphabet[w >> 18 & 0x3F]);
    s.push_back(kAlphabet[w >> 12 & 0x3F]);
    s.push_back(n > 1 ? kAlphabet[w >> 6 & 0x3F] : '=');
    s.push_back(n > 2 ? kAlphabet[w & 0x3F] : '=');
  }
  return s;
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta::signature;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto both = decodeBase64OrHex(text);
  auto b64 = decodeBase64(text);
  auto hex = decodeHex(text);
  if (b64) {
    Check(both && *both == *b64);
    size_t symbols = 0;
    size_t pads = 0;
    for (char c : text) {
      if (c == '=') {
        ++pads;
      } else if (c != '\r' && c != '\n') {
        ++symbols;
      }
    }
    Check((symbols + pads) % 4 == 0);
    Check(b64->size() == (symbols + pads) / 4 * 3 - pads);
    auto again = decodeBase64(EncodeBase64(*b64));
    Check(again && *again == *b64);
    return 0;
  }
  if (hex) {
    Check(both && *both == *hex);
    Check(hex->size() * 2 == text.size());
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < hex->size(); ++i) {
      Check(Lower(text[2 * i]) == kDigits[(*hex)[i] >> 4]);
      Check(Lower(text[2 * i + 1]) == kDigits[(*hex)[i] & 0xF]);
    }
    return 0;
  }
  Check(!both);
  return 0;
}
