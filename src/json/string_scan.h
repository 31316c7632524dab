#ifndef ORVANTA_JSON_STRING_SCAN_H_
#define ORVANTA_JSON_STRING_SCAN_H_

// The runs of a string body that the scanner passes over without looking at
// each byte on its own.

#include <cstddef>
#include <string_view>

namespace orvanta::json {

// OrdinaryRun returns the length of the longest run of bytes at the front of
// `s` that a string body holds as they are: no quotation mark, no backslash,
// no control byte below 0x20 (RFC 8259 section 7). The byte after the run,
// if any, is one of those. *plain is cleared when the run holds a byte of
// 0x80 and above, and left as it is otherwise. Uses AVX2 where the CPU has
// it; the result is the same either way.
size_t OrdinaryRun(std::string_view s, bool* plain);

// OrdinaryRunPortable is OrdinaryRun without AVX2, eight bytes at a time.
size_t OrdinaryRunPortable(std::string_view s, bool* plain);

}  // namespace orvanta::json

#endif  // ORVANTA_JSON_STRING_SCAN_H_
