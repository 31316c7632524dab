#ifndef ORVANTA_UTIL_DURATION_H_
#define ORVANTA_UTIL_DURATION_H_

#include <chrono>
#include <string>

namespace orvanta {

// FormatDuration writes `d` in the shortest exact form: "0s", "850ns",
// "12.3µs", "1.503ms", "2.5s", "1m2.5s", "1h0m0.25s". Decimals are never
// rounded; trailing zeros and a bare decimal point are dropped. Negative
// values get a leading "-". It cannot fail.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace orvanta

#endif  // ORVANTA_UTIL_DURATION_H_
