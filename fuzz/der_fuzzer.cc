// Arbitrary bytes through the ECDSA decoders. Invariants: a DER-style parse
// that succeeds yields r and s that are the sub-ranges of the input its
// length bytes name; every error is one of the known messages; nothing
// crashes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "signature/ecdsa/verifier.h"

namespace {

using orvanta::signature::ECDSAVerifier;
namespace ecdsa = orvanta::signature::ecdsa;

// IsDERError compares against these whole, so each entry has to be the parser's complete message;
// rewording one there traps here until the list follows.
constexpr std::string_view kDERErrors[] = {
    "signature too short",
    "invalid DER signature: missing sequence marker",
    "invalid DER signature: missing R integer marker",
    "invalid DER signature: R length exceeds data",
    "invalid DER signature: missing S integer marker",
    "invalid DER signature: missing S length",
    "invalid DER signature: S length exceeds data",
};

// IsKeyError matches these as prefixes, which leaves room for a variable tail after the entries
// that end in a space.
constexpr std::string_view kKeyErrors[] = {
    "public key must be base64 or hex encoded",
    "invalid public key format: pubkey string is empty",
    "invalid public key format: invalid magic in compressed pubkey string: ",
    "invalid public key format: invalid square root",
    "invalid public key format: ybit doesn't match oddness",
    "invalid public key format: invalid pub key length ",
    "invalid public key format: invalid magic in pubkey str: ",
    "invalid public key format: pubkey X parameter is >= to P",
    "invalid public key format: pubkey Y parameter is >= to P",
    "invalid public key format: pubkey isn't on secp256k1 curve",
};

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

bool IsDERError(std::string_view message) {
  for (std::string_view known : kDERErrors) {
    if (message == known) {
      return true;
    }
  }
  return false;
}

bool IsKeyError(std::string_view message) {
  for (std::string_view known : kKeyErrors) {
    if (message.starts_with(known)) {
      return true;
    }
  }
  return false;
}

void CheckDER(std::span<const uint8_t> der) {
  const auto sig = ecdsa::parseDERSignature(der);
  if (!sig) {
    Check(IsDERError(sig.error().message));
    return;
  }
  // The size test runs first because the marker and length bytes are read straight after it.
  Check(der.size() >= 8 && der[0] == 0x30 && der[2] == 0x02);
  const size_t r_len = der[3];
  // Comparing addresses as well as sizes proves that r is a view into der, not a copy with equal
  // bytes.
  Check(sig->r.data() == der.data() + 4 && sig->r.size() == r_len);
  Check(der[4 + r_len] == 0x02);
  const size_t s_len = der[5 + r_len];
  // With r_len = 1 and s_len = 1, r sits at offset 4, the second marker at 5, the S length at 6
  // and s at 7, which makes 8 bytes in all.
  Check(sig->s.data() == der.data() + 6 + r_len && sig->s.size() == s_len);
  // Bytes after s are tolerated, hence <= and not ==.
  Check(6 + r_len + s_len <= der.size());
}

void CheckSignatureText(std::string_view text) {
  const auto sig = ecdsa::parseSignature(text);
  if (sig) {
    return;
  }
  const std::string& m = sig.error().message;
  // The count in this message is that of the text as given, not of decoded bytes.
  if (m == "signature must be valid hex or base64 encoded (input " +
               std::to_string(text.size()) + " chars)") {
    return;
  }
  const std::string_view wrap = "invalid signature format (decoded ";
  Check(m.starts_with(wrap));
  const size_t close = m.find("): ");
  // Without this check, npos + 3 would wrap to 2 and the next line would compare a meaningless
  // tail.
  Check(close != std::string::npos);
  Check(IsDERError(std::string_view(m).substr(close + 3)));
}

void CheckKeyText(std::string_view text) {
  const auto key = ecdsa::parsePublicKey(text);
  if (!key) {
    Check(IsKeyError(key.error().message));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckDER(bytes);
  CheckSignatureText(text);
  CheckKeyText(text);
  // The first byte splits the rest into key and signature text.
  if (size > 0) {
    // The cap keeps both substr calls in range: with size 5 and a first byte of 200, cut is 4, the
    // key takes all 4 bytes and the signature is empty. The guard on size keeps size - 1 from
    // wrapping.
    const size_t cut = std::min<size_t>(data[0], size - 1);
    static const ECDSAVerifier verifier;
    const auto valid =
        verifier.Verify(text.substr(1, cut), text.substr(1 + cut), bytes);
    // Either verdict passes, since arbitrary input has no expected answer; only the form of an
    // error is fixed.
    Check(valid.has_value() || valid.error().message.starts_with("failed to "));
  }
  return 0;
}
