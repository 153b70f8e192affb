/*
 * Checks the primitive encodings from both sides. Values are appended to a vector and read back,
 * which ties the two directions together, and hand-written bytes cover the layout and the
 * failures. Error texts are compared in full, so rewording a message breaks these tests.
 */
#include "tarvex/common/tvx/binary.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvex::common::tvx {
namespace {

TEST(BinaryTest, VarintsRoundTripAtEveryLength) {
  const uint64_t values[] = {0,
                             1,
                             127,
                             128,
                             16383,
                             16384,
                             1u << 31,
                             uint64_t{1} << 63,
                             std::numeric_limits<uint64_t>::max()};
  // One byte holds 7 bits, so 127 takes one and 128 two, 16384 (1 << 14) takes three, and bit 63
  // lands in the tenth byte.
  const size_t lengths[] = {1, 1, 1, 2, 2, 3, 5, 10, 10};
  for (size_t i = 0; i < std::size(values); ++i) {
    std::vector<uint8_t> out;
    AppendVarint(&out, values[i]);
    EXPECT_EQ(out.size(), lengths[i]) << values[i];
    ByteReader in(out);
    auto v = in.ReadVarint();
    ASSERT_TRUE(v.ok()) << values[i];
    EXPECT_EQ(*v, values[i]);
    EXPECT_EQ(in.Remaining(), 0u);
  }
}

TEST(BinaryTest, FixedSizeNumbersAreBigEndian) {
  std::vector<uint8_t> out;
  AppendUint16(&out, 0x0102);
  AppendUint64(&out, 0x030405060708090aULL);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  ByteReader in(out);
  EXPECT_EQ(*in.ReadUint16(), 0x0102);
  EXPECT_EQ(*in.ReadUint64(), 0x030405060708090aULL);
  // The two reads above used all ten bytes, so one more must fail.
  EXPECT_EQ(in.ReadByte().error().message(), "unexpected end of data");
}

TEST(BinaryTest, BadInput) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // A lone 0x80 announces a byte that is not there. The last case fails at its tenth byte, before
  // the final 0x00 is read.
  const std::vector<Case> cases = {
      {{0x80}, "unexpected end of data"},
      // The tenth byte may carry only the top bit.
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, "varint overflows 64 bits"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       "varint overflows 64 bits"},
  };
  for (const auto& c : cases) {
    ByteReader in(c.bytes);
    auto v = in.ReadVarint();
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), c.error);
  }
  std::vector<uint8_t> list = {3, 'a', 'b'};
  ByteReader in(list);
  EXPECT_EQ(in.ReadCount(1, 100).error().message(),
            "slice length: 3 elements exceed the data left");
  ByteReader capped(list);
  // The limit is tested first, and size 0 turns off the check against the data left.
  EXPECT_EQ(capped.ReadCount(0, 2).error().message(), "slice length: 3 elements exceed the limit");
}

}  // namespace
}  // namespace tarvex::common::tvx
