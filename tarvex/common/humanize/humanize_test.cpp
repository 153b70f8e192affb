/*
 * Checks size formatting and parsing, mostly through tables that pair an input with its exact
 * result or error text. The first test covers the formatter alone, the next three the parsers, and
 * the last feeds printed sizes back to a parser. The tests share no state and need no order.
 */
#include "tarvex/common/humanize/humanize.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tarvex::common::humanize {
namespace {

TEST(MemoryBytesTest, Table) {
  struct Case {
    uint64_t size;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {9, "9 B"},
      {10, "10 B"},
      {1023, "1023 B"},
      {1024, "1.0 kB"},
      {1536, "1.5 kB"},
      {10239, "10 kB"},  // 9.999 rounds up to 10 and drops the decimal
      {10240, "10 kB"},
      {10752, "10 kB"},  // 10.5: the whole-number form rounds half to even
      {11776, "12 kB"},
      {1048575, "1024 kB"},
      {1048576, "1.0 MB"},
      {uint64_t{1} << 30, "1.0 GB"},
      {uint64_t{1} << 40, "1.0 TB"},
      {uint64_t{1} << 50, "1.0 PB"},
      {uint64_t{1} << 60, "1.0 EB"},
      {(uint64_t{31} << 59) - (uint64_t{1} << 54), "15 EB"},
      // 2^64 is no size: the top of the range stays at the largest count that reads back.
      {uint64_t{31} << 59, "15 EB"},
      {std::numeric_limits<uint64_t>::max(), "15 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(MemoryBytes(c.size), c.want) << c.size;
}

// The product is truncated, so 0.5 b gives 0. The last row is too small for a double; the
// out-of-range branch finds only a zero before the point and returns 0 instead of an error.
TEST(ParseBytesTest, Values) {
  struct Case {
    const char* text;
    uint64_t want;
  } cases[] = {
      {"10", 10},
      {"1,000 kb", 1000000},
      {"1 kb", 1000},
      {"1 KiB", 1024},
      {"1.5 GiB", 1610612736},
      {"1.5GiB", 1610612736},
      {"2 m  ", 2000000},
      {"0.5 b", 0},
      {".5 k", 500},
      {"5. k", 5000},
      {"3 E", 3000000000000000000},
      {"15 EiB", uint64_t{15} << 60},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       0},
  };
  for (const Case& c : cases) {
    auto got = ParseBytes(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseBytesTest, MemoryTableIsBinary) {
  struct Case {
    const char* text;
    uint64_t want;
  } cases[] = {
      {"1 kb", 1024},
      {"1 K", 1024},
      {"2 mb", 2 << 20},
      {"1.5 g", 1610612736},
      {"1 e", uint64_t{1} << 60},
      {"7", 7},
  };
  for (const Case& c : cases) {
    auto got = ParseMemoryBytes(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // The memory table has no "i" forms.
  auto kib = ParseMemoryBytes("1 kib");
  ASSERT_FALSE(kib.ok());
  EXPECT_EQ(kib.error().message(), "unhandled size name: kib");
}

// The number run starts at the very first character, so a sign or a leading blank leaves it empty,
// and that error comes before any unit lookup. In 1e3 the run ends at the e, leaving e3 as the
// unit.
TEST(ParseBytesTest, Errors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"5 MBps", "unhandled size name: mbps"},
      {"-5 k", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"  2 m", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"kb", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {".", "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {",,", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1.2.3 k", "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"1e3", "unhandled size name: e3"},
      {"16 EiB", "too large: 16 EiB"},
      {"18446744073709551616", "too large: 18446744073709551616"},
      {"20 EB", "too large: 20 EB"},
  };
  for (const Case& c : cases) {
    auto got = ParseBytes(c.text);
    ASSERT_FALSE(got.ok()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
  // 10^400 is beyond the double range (about 1.8 * 10^308), so it fails as a number before the
  // 2^64 limit is checked.
  std::string huge = "1" + std::string(400, '0');
  auto got = ParseBytes(huge);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "strconv.ParseFloat: parsing \"" + huge + "\": value out of range");
}

// The memory parser is the one that matches the printed labels: ParseBytes would read 1.5 kB as
// 1500. The first sizes return exactly because one decimal holds them; 10239 would come back as
// 10240.
TEST(ParseBytesTest, RoundTripsMemoryBytes) {
  for (uint64_t size :
       {uint64_t{0}, uint64_t{9}, uint64_t{1024}, uint64_t{1536}, uint64_t{1} << 40}) {
    auto back = ParseMemoryBytes(MemoryBytes(size));
    ASSERT_TRUE(back.ok()) << MemoryBytes(size);
    EXPECT_EQ(*back, size);
  }
  // Every size prints as a text the parser takes back, the largest ones included.
  for (uint64_t size : {uint64_t{17839701867228050226u}, std::numeric_limits<uint64_t>::max()}) {
    // Both sizes round to 15.5 EB or more and print as 15 EB, since 16 EB would be refused as too
    // large.
    auto back = ParseMemoryBytes(MemoryBytes(size));
    ASSERT_TRUE(back.ok()) << MemoryBytes(size) << ": " << back.error().message();
    EXPECT_EQ(*back, uint64_t{15} << 60);
  }
}

}  // namespace
}  // namespace tarvex::common::humanize
