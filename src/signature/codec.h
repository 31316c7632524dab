#ifndef ORVANTA_SIGNATURE_CODEC_H_
#define ORVANTA_SIGNATURE_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvanta::signature {

// decodeBase64OrHex decodes `text` as standard padded base64 (CR and LF
// skipped, non-canonical final bits accepted) and, only if that fails, as hex
// of even length. The error carries no message of its own worth showing:
// callers report their own words.
[[nodiscard]] Result<std::vector<uint8_t>> decodeBase64OrHex(
    std::string_view text);

// decodeBase64OrHex decodes `text` by the same rules into `out`, for callers
// that know the size they want, and returns the number n of bytes the text
// stands for: out[0, n) holds them when n <= out.size(); for a larger n the
// contents of out are unspecified, but n is still exact, for the caller's
// message. Fails as the other form does.
[[nodiscard]] Result<size_t> decodeBase64OrHex(std::string_view text,
                                               std::span<uint8_t> out);

// decodeBase64 is the base64 half of decodeBase64OrHex, on its own. Fails
// with "illegal base64 data".
[[nodiscard]] Result<std::vector<uint8_t>> decodeBase64(std::string_view text);

// decodeHex is the hex half of decodeBase64OrHex, on its own. Fails with
// "odd length hex string" or "invalid byte in hex string".
[[nodiscard]] Result<std::vector<uint8_t>> decodeHex(std::string_view text);

}  // namespace orvanta::signature

#endif  // ORVANTA_SIGNATURE_CODEC_H_
