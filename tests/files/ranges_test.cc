/*
 * Checks how ParseRange turns a Range header and a file size into a kind and a list of byte
 * ranges. The table covers the three outcomes: ranges to serve, nothing that can be served, and a
 * header to disregard so that the whole file is sent. A separate test covers the limit on the
 * number of ranges.
 */
#include "files/ranges.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::files {
namespace {

using Kind = RangeRequest::Kind;

struct Case {
  // The name becomes part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  std::string name;
  std::string header;
  uint64_t size;
  Kind kind;
  // Stays empty unless the kind is kPartial.
  std::vector<ByteRange> ranges;
};

class ParseRangeTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParseRangeTest, Parses) {
  const Case& c = GetParam();
  const RangeRequest got = ParseRange(c.header, c.size);
  EXPECT_EQ(got.kind, c.kind);
  EXPECT_EQ(got.ranges, c.ranges);
}

// A range is written as start and length, so "bytes=50-1000" of 100 bytes is clamped to {50, 50}.
// Ranges keep the order asked for. One malformed element spoils the whole header, while one that
// merely lies past the end is dropped. Ranges that add up to more than the file give kWhole: 0-60
// and 40-99 are 61 + 60 = 121 bytes of 100.
const Case kCases[] = {
    {"first_last", "bytes=0-9", 100, Kind::kPartial, {{0, 10}}},
    {"open", "bytes=90-", 100, Kind::kPartial, {{90, 10}}},
    {"suffix", "bytes=-5", 100, Kind::kPartial, {{95, 5}}},
    {"suffix_longer_than_file", "bytes=-500", 100, Kind::kPartial, {{0, 100}}},
    {"last_clamped", "bytes=50-1000", 100, Kind::kPartial, {{50, 50}}},
    {"last_byte", "bytes=99-99", 100, Kind::kPartial, {{99, 1}}},
    {"unit_case_and_spaces",
     "Bytes = 1-2 ,\t4-5",
     100,
     Kind::kPartial,
     {{1, 2}, {4, 2}}},
    {"unit_upper_case", "BYTES=0-0", 100, Kind::kPartial, {{0, 1}}},
    {"several_in_order",
     "bytes=10-19,0-4",
     100,
     Kind::kPartial,
     {{10, 10}, {0, 5}}},
    {"empty_elements", "bytes=,0-1,,", 100, Kind::kPartial, {{0, 2}}},
    {"unsatisfiable_dropped",
     "bytes=0-1,200-300",
     100,
     Kind::kPartial,
     {{0, 2}}},
    {"start_at_size", "bytes=100-", 100, Kind::kUnsatisfiable, {}},
    {"suffix_zero", "bytes=-0", 100, Kind::kUnsatisfiable, {}},
    {"empty_file", "bytes=0-", 0, Kind::kUnsatisfiable, {}},
    {"empty_file_suffix", "bytes=-5", 0, Kind::kUnsatisfiable, {}},
    {"last_before_first", "bytes=5-4", 100, Kind::kUnsatisfiable, {}},
    {"no_dash", "bytes=5", 100, Kind::kUnsatisfiable, {}},
    {"double_dash", "bytes=--5", 100, Kind::kUnsatisfiable, {}},
    {"bare_dash", "bytes=-", 100, Kind::kUnsatisfiable, {}},
    {"sign", "bytes=+1-2", 100, Kind::kUnsatisfiable, {}},
    {"inner_space", "bytes=1 -2", 100, Kind::kUnsatisfiable, {}},
    {"overflow", "bytes=0-99999999999999999999", 100, Kind::kUnsatisfiable, {}},
    {"no_ranges", "bytes=", 100, Kind::kUnsatisfiable, {}},
    {"only_commas", "bytes=,,", 100, Kind::kUnsatisfiable, {}},
    {"no_equals", "bytes 0-1", 100, Kind::kUnsatisfiable, {}},
    {"no_unit", "=0-1", 100, Kind::kUnsatisfiable, {}},
    {"malformed_after_good", "bytes=0-1,x", 100, Kind::kUnsatisfiable, {}},
    {"other_unit_ignored", "items=0-1", 100, Kind::kWhole, {}},
    {"overlap_beyond_size", "bytes=0-60,40-99", 100, Kind::kWhole, {}},
    {"repeated_whole", "bytes=0-,0-", 100, Kind::kWhole, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseRangeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(ParseRange, TooManyRangesServeWhole) {
  std::string many = "bytes=0-0";
  // Adds 1-1, 2-2 and so on until there are exactly kMaxRanges, which is still accepted. The range
  // 999-999 is then the one too many.
  for (size_t i = 1; i < kMaxRanges; ++i) {
    const std::string n = std::to_string(i);
    many.append(",").append(n).append("-").append(n);
  }
  EXPECT_EQ(ParseRange(many, 1000).ranges.size(), kMaxRanges);
  many.append(",999-999");
  const RangeRequest got = ParseRange(many, 1000);
  EXPECT_EQ(got.kind, Kind::kWhole);
  EXPECT_TRUE(got.ranges.empty());
}

}  // namespace
}  // namespace orvanta::files
