#include "signature/verifier.h"

#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "signature/ecdsa.h"
#include "signature/mldsa65.h"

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

constexpr std::array<uint8_t, 256> MakeHexTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) {
    v = kBad;
  }
  for (int i = 0; i < 10; ++i) {
    t['0' + i] = static_cast<uint8_t>(i);
  }
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<uint8_t>(10 + i);
    t['A' + i] = static_cast<uint8_t>(10 + i);
  }
  return t;
}

constexpr std::array<uint8_t, 256> kHex = MakeHexTable();

}  // namespace

Result<std::vector<uint8_t>> decodeBase64(std::string_view text) {
  // Room for every symbol plus the one spare byte the fast path stores.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 4);
  uint8_t* o = out.data();
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  uint32_t group[4];
  int n = 0;
  size_t i = 0;
  while (i < size) {
    // Fast path: four symbols in a row, which is nearly all of a key or a
    // signature. Any other character sets a flag bit and takes the slow
    // path below.
    if (n == 0 && i + 4 <= size) {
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
      return Fail("illegal base64 data");
    }
    if (v == kPad) {
      --i;
      break;
    }
    group[n++] = v;
    if (n == 4) {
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
      return Fail("illegal base64 data");
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return out;
  }
  // text[i] is the first "=": two symbols need "==", three need "=".
  if (n < 2) {
    return Fail("illegal base64 data");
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
    return Fail("illegal base64 data");
  }
  if (pads != want) {
    return Fail("illegal base64 data");
  }
  // Non-canonical final bits are accepted: the unused low bits are dropped.
  const uint32_t w =
      group[0] << 18 | group[1] << 12 | (n == 3 ? group[2] << 6 : 0);
  *o++ = static_cast<uint8_t>(w >> 16);
  if (n == 3) {
    *o++ = static_cast<uint8_t>(w >> 8);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

Result<std::vector<uint8_t>> decodeHex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return Fail("odd length hex string");
  }
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t hi = kHex[static_cast<uint8_t>(text[2 * i])];
    const uint8_t lo = kHex[static_cast<uint8_t>(text[2 * i + 1])];
    if (hi == kBad || lo == kBad) {
      return Fail("invalid byte in hex string");
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<std::vector<uint8_t>> decodeBase64OrHex(std::string_view text) {
  if (auto b = decodeBase64(text)) {
    return b;
  }
  if (auto h = decodeHex(text)) {
    return h;
  }
  return Fail("text is neither base64 nor hex");
}

VerificationService::VerificationService(
    std::unique_ptr<ECDSAVerifier> ecdsa,
    std::unique_ptr<MLDSA65Verifier> mldsa65)
    : ecdsaVerifier_(std::move(ecdsa)),
      mldsa65Verifier_(std::move(mldsa65)),
      ecdsa_(ecdsaVerifier_.get()),
      mldsa65_(mldsa65Verifier_.get()) {}

VerificationService::VerificationService(const Verifier& ecdsa,
                                         const Verifier& mldsa65)
    : ecdsa_(&ecdsa), mldsa65_(&mldsa65) {}

VerificationService::~VerificationService() = default;

Result<bool> VerificationService::VerifySignedMessage(
    const types::SignedMessage& msg) const {
  const Verifier* verifier = nullptr;
  if (msg.SignatureType == types::kSignatureTypeECDSA) {
    verifier = ecdsa_;
  } else if (msg.SignatureType == types::kSignatureTypeMLDSA65) {
    verifier = mldsa65_;
  } else {
    return Fail("unsupported signature type: " + msg.SignatureType);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(msg.Payload.data());
  return verifier->Verify(msg.PublicKey, msg.Signature,
                          std::span<const uint8_t>(bytes, msg.Payload.size()));
}

std::unique_ptr<VerificationService> NewVerificationService() {
  return std::make_unique<VerificationService>(
      std::make_unique<ECDSAVerifier>(), std::make_unique<MLDSA65Verifier>());
}

}  // namespace orvanta::signature
