#include "util/duration.h"

#include <cstdint>

namespace orvanta {

namespace {

// AppendFraction appends `whole`, then "." and the `digits` decimals of
// `frac` with trailing zeros dropped (nothing when they are all zero).
void AppendFraction(std::string& out, uint64_t whole, uint64_t frac,
                    int digits) {
  out += std::to_string(whole);
  char buf[16];
  int n = digits;
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (n > 0 && buf[n - 1] == '0') {
    --n;
  }
  if (n > 0) {
    out += '.';
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  if (count == 0) {
    return "0s";
  }
  std::string out;
  // The magnitude as unsigned, so the most negative value is exact too.
  uint64_t ns = static_cast<uint64_t>(count);
  if (count < 0) {
    out += '-';
    ns = ~ns + 1;
  }
  constexpr uint64_t kMicro = 1000;
  constexpr uint64_t kMilli = 1000 * kMicro;
  constexpr uint64_t kSecond = 1000 * kMilli;
  if (ns < kMicro) {
    out += std::to_string(ns);
    out += "ns";
    return out;
  }
  if (ns < kMilli) {
    AppendFraction(out, ns / kMicro, ns % kMicro, 3);
    out += "\u00b5s";
    return out;
  }
  if (ns < kSecond) {
    AppendFraction(out, ns / kMilli, ns % kMilli, 6);
    out += "ms";
    return out;
  }
  const uint64_t secondsTotal = ns / kSecond;
  const uint64_t hours = secondsTotal / 3600;
  const uint64_t minutes = secondsTotal / 60 % 60;
  if (hours > 0) {
    out += std::to_string(hours);
    out += 'h';
  }
  if (hours > 0 || minutes > 0) {
    out += std::to_string(minutes);
    out += 'm';
  }
  AppendFraction(out, secondsTotal % 60, ns % kSecond, 9);
  out += 's';
  return out;
}

}  // namespace orvanta
