#ifndef ORVANTA_JSON_STRING_SCAN_AVX2_H_
#define ORVANTA_JSON_STRING_SCAN_AVX2_H_

#include <cstddef>

// The AVX2 part of the string scan. Compiled for AVX2 and reached only from
// string_scan.cc after it has checked the CPU. Declarations only: nothing
// here may be inline, since an AVX2-compiled copy could be picked by the
// linker for other callers.
namespace orvanta::json::avx2 {

// OrdinaryRun is json::OrdinaryRun (string_scan.h) over the n bytes at p,
// 64 at a time; n must be at least 64.
size_t OrdinaryRun(const char* p, size_t n, bool* plain);

}  // namespace orvanta::json::avx2

#endif  // ORVANTA_JSON_STRING_SCAN_AVX2_H_
