#include "nimbat/internal/clashtcpip/checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace nimbat::internal::clashtcpip {
namespace {

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The sum as the definition reads: big-endian words into a wrapping 32-bit total.
uint32_t WordByWord(std::span<const uint8_t> b) {
  uint32_t s = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    s += static_cast<uint32_t>(b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
  }
  return s;
}

void ExpectRoutinesAgree(std::span<const uint8_t> bytes, const std::string& what) {
  const uint32_t want = WordByWord(bytes);
  EXPECT_EQ(SumCompat(bytes), want) << what;
  EXPECT_EQ(SumAVX2(bytes), want) << what;
  EXPECT_EQ(Sum(bytes), want) << what;
}

TEST(ChecksumTest, RoutinesAgreeOnEveryLengthAndStart) {
  ASSERT_TRUE(__builtin_cpu_supports("avx2")) << "SumAVX2 needs a processor with AVX2";
  // Random bytes, and all-ones words, which make every lane's sum as large as it gets.
  const std::vector<uint8_t> random = RandomBytes(203, 1);
  const std::vector<uint8_t> ones(203, 0xFF);
  for (const auto* data : {&random, &ones}) {
    for (size_t start = 0; start < 3; ++start) {
      for (size_t n = 0; n <= 200; ++n) {
        ExpectRoutinesAgree(std::span(*data).subspan(start, n),
                            "start " + std::to_string(start) + " length " + std::to_string(n));
      }
    }
  }
  for (size_t n : {1500, 9000, 65535}) {
    const std::vector<uint8_t> bytes = RandomBytes(n, static_cast<uint32_t>(n));
    ExpectRoutinesAgree(bytes, "random " + std::to_string(n));
  }
  // Long enough for the 32-bit total to wrap.
  const std::vector<uint8_t> long_ones(300001, 0xFF);
  ExpectRoutinesAgree(long_ones, "300001 bytes of 0xFF");
  EXPECT_EQ(SumCompat(long_ones), static_cast<uint32_t>(150000ULL * 0xFFFF + 0xFF00));
}

TEST(ChecksumTest, PartialSums) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t sum;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{0xAB}, 0xAB00},
      {{0x12, 0x34, 0x56}, 0x1234 + 0x5600},
      // RFC 1071's example: 0001 f203 f4f5 f6f7, unfolded.
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x2ddf0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SumCompat(c.bytes), c.sum) << c.bytes.size();
    EXPECT_EQ(Sum(c.bytes), c.sum) << c.bytes.size();
  }
}

TEST(ChecksumTest, FoldsAndComplements) {
  struct Case {
    uint32_t initial;
    std::vector<uint8_t> bytes;
    std::array<uint8_t, 2> checksum;
  };
  const std::vector<Case> cases = {
      // RFC 1071's example folds to ddf2, whose complement is 220d.
      {0, {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, {0x22, 0x0d}},
      {0, {}, {0xFF, 0xFF}},
      // A sum of ffff gives 0, which stays 0.
      {0, {0xFF, 0xFF}, {0x00, 0x00}},
      // The initial sum counts; folding its carry makes a second carry (0x1ffff → 0x10000 →
      // 0x10001).
      {0x1FFFF, {}, {0xFF, 0xFE}},
      // The initial sum and the bytes' sum wrap at 32 bits: 0xffffffff + 1 is 0.
      {0xFFFFFFFF, {0x00, 0x01}, {0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Checksum(c.initial, c.bytes), c.checksum) << c.initial << " " << c.bytes.size();
  }
}

TEST(ChecksumTest, UpdatedChecksumChecksAsARecomputedOne) {
  struct Case {
    size_t size;
    size_t at;      // where the changed bytes start (even)
    size_t length;  // how many change (even)
    uint32_t seed;
  };
  const Case cases[] = {
      {20, 2, 4, 1}, {1480, 12, 12, 2}, {1481, 100, 36, 3}, {64, 2, 62, 4}, {9000, 8998, 2, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " at " + std::to_string(c.at));
    auto data = RandomBytes(c.size, c.seed);
    // The checksum lives in bytes 0-1 and covers the whole data.
    data[0] = data[1] = 0;
    auto sum = Checksum(0, data);
    data[0] = sum[0];
    data[1] = sum[1];
    std::vector<uint8_t> before(data.begin() + c.at, data.begin() + c.at + c.length);
    auto after = RandomBytes(c.length, c.seed + 100);
    std::copy(after.begin(), after.end(), data.begin() + c.at);
    auto updated = UpdateChecksum(sum, before, after);
    data[0] = updated[0];
    data[1] = updated[1];
    EXPECT_EQ(Checksum(0, data), (std::array<uint8_t, 2>{0, 0}));
  }
  // Nothing changed: the checksum stays.
  std::vector<uint8_t> same = {0x12, 0x34};
  EXPECT_EQ(UpdateChecksum({0xAB, 0xCD}, same, same), (std::array<uint8_t, 2>{0xAB, 0xCD}));
}

}  // namespace
}  // namespace nimbat::internal::clashtcpip
