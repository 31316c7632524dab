#include "json/string_scan.h"

#include <cstdint>
#include <cstring>

#include "json/string_scan_avx2.h"
#include "util/cpu.h"

namespace orvanta::json {

namespace {

// kAvx2 tells whether the AVX2 scan may run; set once while the program
// loads.
const bool kAvx2 = HostCpuFeatures().avx2;

// IsSpecial tells whether a string body cannot hold c as it is.
bool IsSpecial(uint8_t c) { return c == '"' || c == '\\' || c < 0x20; }

}  // namespace

size_t OrdinaryRunPortable(std::string_view s, bool* plain) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // has_zero sets the high bit of at least the first zero byte of x, and of
  // none before it.
  const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    // Bytes below 0x20, quotation marks and backslashes; a byte of 0x80 and
    // above sets no bit of the first term.
    const uint64_t stop = ((v - 0x20 * kOnes) & ~v & kHigh) |
                          has_zero(v ^ ('"' * kOnes)) |
                          has_zero(v ^ ('\\' * kOnes));
    if (stop != 0) {
      break;
    }
    high |= v;
  }
  // The block that holds the stop, or the last bytes, one at a time.
  for (; i < s.size(); ++i) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (IsSpecial(c)) {
      break;
    }
    high |= c;
  }
  if ((high & kHigh) != 0) {
    *plain = false;
  }
  return i;
}

size_t OrdinaryRun(std::string_view s, bool* plain) {
  if (kAvx2 && s.size() >= 64) {
    return avx2::OrdinaryRun(s.data(), s.size(), plain);
  }
  return OrdinaryRunPortable(s, plain);
}

}  // namespace orvanta::json
