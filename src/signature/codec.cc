#include "signature/codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "signature/codec_avx2.h"
#include "util/cpu.h"
#include "util/hex.h"

namespace orvanta::signature {

namespace {

// Sextet values of the RFC 4648 section 4 alphabet; kSkip for CR and LF,
// kPad for "=", kBad for everything else.
constexpr uint8_t kBad = 0xFF;
constexpr uint8_t kSkip = 0xFE;
constexpr uint8_t kPad = 0xFD;

constexpr std::array<uint8_t, 256> MakeBase64Table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) {
    v = kBad;
  }
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  t['='] = kPad;
  return t;
}

constexpr std::array<uint8_t, 256> kBase64 = MakeBase64Table();

// kGroup[k][c] is the sextet of c shifted to its place in a group of four
// (18, 12, 6 or 0 bits), or kNotSymbol for anything but the 64 symbols.
constexpr uint32_t kNotSymbol = 1u << 24;

constexpr std::array<std::array<uint32_t, 256>, 4> MakeGroupTables() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 256; ++c) {
      const uint8_t v = kBase64[c];
      t[k][c] = v < 64 ? uint32_t{v} << (18 - 6 * k) : kNotSymbol;
    }
  }
  return t;
}

constexpr std::array<std::array<uint32_t, 256>, 4> kGroup = MakeGroupTables();

// kAvx2 tells whether the AVX2 decoder may run; set once while the program
// loads.
const bool kAvx2 = HostCpuFeatures().avx2;

// What the decoders below return instead of a byte count: the text is not
// valid, or its bytes do not fit the output.
constexpr size_t kInvalid = SIZE_MAX;
constexpr size_t kTooLong = SIZE_MAX - 1;

// MaxDecodedBytes bounds what either decoder makes of `text`: base64 writes
// at most three bytes per four characters, hex one per two.
size_t MaxDecodedBytes(std::string_view text) {
  return std::max(text.size() / 4 * 3, text.size() / 2);
}

// Base64Into decodes `text` into out[0, cap) and returns the byte count,
// kInvalid, or kTooLong when the text is valid so far but its bytes would
// pass the end.
size_t Base64Into(std::string_view text, uint8_t* out, size_t cap) {
  uint8_t* o = out;
  uint8_t* const end = out + cap;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  uint32_t group[4];
  int n = 0;
  size_t i = 0;
  size_t vectorFrom = 0;
  while (i < size) {
    // Fastest path: runs of 32 symbols, which is nearly all of a key or a
    // signature, 24 bytes each, up to the next line break or the end. After
    // a run that holds something else, the paths below take it first.
    if (kAvx2 && n == 0 && i >= vectorFrom) {
      const size_t blocks =
          std::min((size - i) / 32, static_cast<size_t>(end - o) / 24);
      if (blocks > 0) {
        const size_t done = avx2::decodeBase64Blocks(s + i, blocks, o);
        i += 32 * done;
        o += 24 * done;
        if (done < blocks) {
          vectorFrom = i + 32;
        }
        if (done > 0) {
          continue;
        }
      }
    }
    // Fast path: four symbols in a row, stored as one 4-byte word while a
    // spare byte is left. Any other character sets a flag bit and takes the
    // slow path below.
    if (n == 0 && i + 4 <= size && end - o >= 4) {
      const uint32_t w = kGroup[0][s[i]] | kGroup[1][s[i + 1]] |
                         kGroup[2][s[i + 2]] | kGroup[3][s[i + 3]];
      if ((w & kNotSymbol) == 0) {
        uint32_t be = w << 8;
        if constexpr (std::endian::native == std::endian::little) {
          be = __builtin_bswap32(be);
        }
        std::memcpy(o, &be, 4);
        o += 3;
        i += 4;
        continue;
      }
    }
    const uint8_t v = kBase64[s[i]];
    ++i;
    if (v == kSkip) {
      continue;
    }
    if (v == kBad) {
      return kInvalid;
    }
    if (v == kPad) {
      --i;
      break;
    }
    group[n++] = v;
    if (n == 4) {
      if (end - o < 3) {
        return kTooLong;
      }
      const uint32_t w =
          group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3];
      o[0] = static_cast<uint8_t>(w >> 16);
      o[1] = static_cast<uint8_t>(w >> 8);
      o[2] = static_cast<uint8_t>(w);
      o += 3;
      n = 0;
    }
  }
  if (i == size) {
    // RFC 4648 section 3.2: padding is mandatory, so a short group fails.
    if (n != 0) {
      return kInvalid;
    }
    return static_cast<size_t>(o - out);
  }
  // text[i] is the first "=": two symbols need "==", three need "=".
  if (n < 2) {
    return kInvalid;
  }
  int pads = 1;
  const int want = n == 2 ? 2 : 1;
  for (++i; i < size; ++i) {
    const uint8_t v = kBase64[s[i]];
    if (v == kSkip) {
      continue;
    }
    if (v == kPad && pads < want) {
      ++pads;
      continue;
    }
    return kInvalid;
  }
  if (pads != want) {
    return kInvalid;
  }
  if (end - o < n - 1) {
    return kTooLong;
  }
  // Non-canonical final bits are accepted: the unused low bits are dropped.
  const uint32_t w =
      group[0] << 18 | group[1] << 12 | (n == 3 ? group[2] << 6 : 0);
  *o++ = static_cast<uint8_t>(w >> 16);
  if (n == 3) {
    *o++ = static_cast<uint8_t>(w >> 8);
  }
  return static_cast<size_t>(o - out);
}

// HexInto decodes `text` into out[0, cap) and returns the byte count,
// kInvalid for odd length or a byte that is no digit, or kTooLong.
size_t HexInto(std::string_view text, uint8_t* out, size_t cap) {
  if (text.size() % 2 != 0) {
    return kInvalid;
  }
  const size_t n = text.size() / 2;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < n; ++i) {
    const uint8_t hi = kHexDigitValues[s[2 * i]];
    const uint8_t lo = kHexDigitValues[s[2 * i + 1]];
    if ((hi | lo) > 0x0F) {
      return kInvalid;
    }
    if (i < cap) {
      out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
  }
  return n > cap ? kTooLong : n;
}

// ToVector runs one of the decoders into a buffer that always suffices.
template <size_t (*Decode)(std::string_view, uint8_t*, size_t)>
Result<std::vector<uint8_t>> ToVector(std::string_view text,
                                      std::string_view error) {
  std::vector<uint8_t> out(MaxDecodedBytes(text));
  const size_t n = Decode(text, out.data(), out.size());
  if (n == kInvalid) {
    return Fail(std::string(error));
  }
  out.resize(n);
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> decodeBase64(std::string_view text) {
  return ToVector<Base64Into>(text, "illegal base64 data");
}

Result<std::vector<uint8_t>> decodeHex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return Fail("odd length hex string");
  }
  return ToVector<HexInto>(text, "invalid byte in hex string");
}

Result<std::vector<uint8_t>> decodeBase64OrHex(std::string_view text) {
  std::vector<uint8_t> out(MaxDecodedBytes(text));
  auto n = decodeBase64OrHex(text, out);
  if (!n) {
    return std::unexpected(n.error());
  }
  out.resize(*n);
  return out;
}

Result<size_t> decodeBase64OrHex(std::string_view text,
                                 std::span<uint8_t> out) {
  size_t n = Base64Into(text, out.data(), out.size());
  if (n == kTooLong) {
    // Only a whole decode tells whether the text is base64 after all, and
    // then how many bytes it holds; this is the caller's error path.
    const auto all = decodeBase64(text);
    n = all ? all->size() : kInvalid;
  }
  if (n == kInvalid) {
    n = HexInto(text, out.data(), out.size());
    if (n == kTooLong) {
      // HexInto has checked every digit.
      n = text.size() / 2;
    }
  }
  if (n == kInvalid) {
    return Fail("text is neither base64 nor hex");
  }
  return n;
}

}  // namespace orvanta::signature
