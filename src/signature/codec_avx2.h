#ifndef ORVANTA_SIGNATURE_CODEC_AVX2_H_
#define ORVANTA_SIGNATURE_CODEC_AVX2_H_

#include <cstddef>
#include <cstdint>

// The AVX2 part of the base64 decoder. Compiled for AVX2 and reached only
// from codec.cc after it has checked the CPU. Declarations only: nothing
// here may be inline, since an AVX2-compiled copy could be picked by the
// linker for other callers.
namespace orvanta::signature::avx2 {

// decodeBase64Blocks decodes up to `blocks` runs of 32 base64 symbols from
// `in` into 24 bytes each at `out`, and stops before the first run that
// holds anything else (a line break, padding, a bad byte). Returns the
// number of runs decoded; writes exactly 24 bytes per run.
size_t decodeBase64Blocks(const uint8_t* in, size_t blocks, uint8_t* out);

}  // namespace orvanta::signature::avx2

#endif  // ORVANTA_SIGNATURE_CODEC_AVX2_H_
