#ifndef ORVANTA_FILES_RANGES_H_
#define ORVANTA_FILES_RANGES_H_

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvanta::files {

// ByteRange is one satisfiable range of a representation: `length` bytes
// (at least one) from `offset`.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

// kMaxRanges bounds the ranges of one Range header that are honoured;
// a request for more is answered with the whole representation.
inline constexpr size_t kMaxRanges = 64;

// RangeRequest is what a Range header asks of a representation.
struct RangeRequest {
  enum class Kind {
    kWhole,          // serve the whole representation with 200
    kPartial,        // serve `ranges` with 206
    kUnsatisfiable,  // answer 416: malformed, or no range is satisfiable
  };
  Kind kind = Kind::kWhole;
  std::vector<ByteRange> ranges;  // in the order asked; set for kPartial
};

// ParseRange reads a Range header (RFC 9110 section 14.2) against a
// representation of `size` bytes. A unit other than "bytes" is ignored
// (kWhole). A malformed byte-range set, or one of which no range overlaps
// the representation, gives kUnsatisfiable. Satisfiable ranges are clamped
// to the representation; unsatisfiable ones among them are dropped. More
// than kMaxRanges ranges, or ranges whose lengths add up to more than `size`
// (overlapping or repeated ranges), give kWhole, so a client cannot make a
// response larger than the file itself.
[[nodiscard]] RangeRequest ParseRange(std::string_view header, uint64_t size);

}  // namespace orvanta::files

#endif  // ORVANTA_FILES_RANGES_H_
