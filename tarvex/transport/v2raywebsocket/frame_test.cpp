#include "tarvex/transport/v2raywebsocket/frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvex::transport::v2raywebsocket {
namespace {

// The word-at-a-time masking agrees with the byte-by-byte definition for every length around
// the word size and every starting offset, and touches no byte outside the span.
TEST(MaskBytesTest, MatchesBytewiseMaskAtEveryOffsetAndLength) {
  const std::array<uint8_t, 4> mask = {0x12, 0x9a, 0xf0, 0x07};
  for (uint64_t offset : {0u, 1u, 2u, 3u, 6u, 4097u}) {
    for (size_t len = 0; len <= 41; ++len) {
      std::vector<uint8_t> data(len + 2);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 5);
      std::vector<uint8_t> want = data;
      for (size_t i = 0; i < len; ++i) want[1 + i] ^= mask[(offset + i) % 4];
      MaskBytes(std::span(data).subspan(1, len), mask, offset);
      ASSERT_EQ(data, want) << "offset " << offset << " length " << len;
    }
  }
}

// Masking a message in pieces at running offsets gives the same bytes as masking it whole.
TEST(MaskBytesTest, PiecesAtRunningOffsetsEqualWhole) {
  const std::array<uint8_t, 4> mask = {0xde, 0xad, 0xbe, 0xef};
  std::vector<uint8_t> whole(1000);
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> pieces = whole;
  MaskBytes(whole, mask, 0);
  size_t at = 0;
  for (size_t step : {3u, 8u, 13u, 1u, 64u, 250u, 661u}) {
    MaskBytes(std::span(pieces).subspan(at, step), mask, at);
    at += step;
  }
  ASSERT_EQ(at, pieces.size());
  EXPECT_EQ(pieces, whole);
}

}  // namespace
}  // namespace tarvex::transport::v2raywebsocket
