/*
 * Turns a Range header value and a representation size into offset and length pairs, or into a
 * verdict to send the whole or refuse. One pass splits the text after "=" at commas, clamps each
 * element to the size and keeps the non-empty ranges in header order. A malformed element refuses
 * the whole header, even after good ones.
 */
#include "files/ranges.h"

#include <limits>
#include <optional>

#include "util/ascii.h"

namespace orvanta::files {

namespace {

// ParseDigits reads a non-empty run of decimal digits that fits 64 bits.
std::optional<uint64_t> ParseDigits(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps: 18446744073709551615 passes, while a final 6
    // fails.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      return std::nullopt;
    }
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

RangeRequest ParseRange(std::string_view header, uint64_t size) {
  using Kind = RangeRequest::Kind;
  const size_t eq = header.find('=');
  if (eq == std::string_view::npos) {
    return {Kind::kUnsatisfiable, {}};
  }
  // range-unit is case-insensitive; an unknown unit leaves Range ignored.
  const std::string_view unit = TrimOws(header.substr(0, eq));
  if (!EqualsIgnoreCase(unit, "bytes")) {
    // "=0-1" is refused, but "items=0-1" gets the whole.
    return unit.empty() ? RangeRequest{Kind::kUnsatisfiable, {}}
                        : RangeRequest{Kind::kWhole, {}};
  }
  std::string_view rest = header.substr(eq + 1);
  RangeRequest out{Kind::kPartial, {}};
  size_t elements = 0;
  uint64_t total = 0;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view element = TrimOws(rest.substr(0, comma));
    // Empty list elements are allowed (RFC 9110 section 5.6.1).
    if (!element.empty()) {
      // Counted before parsing, so elements that select nothing use up the limit too.
      if (++elements > kMaxRanges) {
        return {Kind::kWhole, {}};
      }
      const size_t dash = element.find('-');
      if (dash == std::string_view::npos) {
        return {Kind::kUnsatisfiable, {}};
      }
      const std::string_view first = element.substr(0, dash);
      const std::string_view last = element.substr(dash + 1);
      ByteRange r;
      if (first.empty()) {
        // suffix-range: the last n bytes.
        const auto n = ParseDigits(last);
        if (!n) {
          return {Kind::kUnsatisfiable, {}};
        }
        // For size 100, "-30" gives offset 70, length 30; "-500" gives all 100 bytes; "-0" gives
        // length 0 and is skipped below.
        const uint64_t len = *n < size ? *n : size;
        r = {size - len, len};
      } else {
        const auto from = ParseDigits(first);
        if (!from) {
          return {Kind::kUnsatisfiable, {}};
        }
        // Size 0 is split off because size - 1 would wrap.
        uint64_t to = size == 0 ? 0 : size - 1;
        if (!last.empty()) {
          const auto end = ParseDigits(last);
          // last-pos below first-pos makes the whole set invalid.
          if (!end || *end < *from) {
            return {Kind::kUnsatisfiable, {}};
          }
          if (*end < to) {
            to = *end;
          }
        }
        // For size 100, "90-200" becomes offset 90, length 10, and "100-" selects nothing.
        r = *from < size ? ByteRange{*from, to - *from + 1} : ByteRange{};
      }
      if (r.length > 0) {
        total += r.length;
        // Overlaps can ask for more than the whole: "0-59,40-99" of 100 bytes totals 120.
        if (total > size) {
          return {Kind::kWhole, {}};
        }
        out.ranges.push_back(r);
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  if (elements == 0) {
    return {Kind::kUnsatisfiable, {}};
  }
  // Every element was well formed, but none selected a byte.
  if (out.ranges.empty()) {
    return {Kind::kUnsatisfiable, {}};
  }
  return out;
}

}  // namespace orvanta::files
