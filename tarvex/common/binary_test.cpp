#include "tarvex/common/binary.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvex::common {
namespace {

TEST(BinaryTest, VarintRoundTripAndKnownEncodings) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {std::numeric_limits<uint64_t>::max(),
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    BinaryWriter w;
    w.WriteVarint(c.value);
    EXPECT_EQ(w.bytes(), c.bytes) << c.value;
    EXPECT_EQ(VarintSize(c.value), c.bytes.size());
    BinaryReader r(c.bytes);
    auto v = r.ReadVarint();
    ASSERT_TRUE(v.ok()) << c.value;
    EXPECT_EQ(*v, c.value);
    EXPECT_TRUE(r.empty());
  }
}

TEST(BinaryTest, BadVarintsFailCleanly) {
  struct Case {
    std::vector<uint8_t> bytes;
    const Error* error;
  };
  const Case cases[] = {
      {{}, &ErrUnexpectedEOF()},
      {{0x80}, &ErrUnexpectedEOF()},
      {{0xff, 0xff, 0xff}, &ErrUnexpectedEOF()},
      // Ten bytes whose last carries more than the top bit.
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, &ErrVarintOverflow()},
      // Eleven bytes.
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, &ErrVarintOverflow()},
  };
  for (const auto& c : cases) {
    BinaryReader r(c.bytes);
    auto v = r.ReadVarint();
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), *c.error) << c.bytes.size();
  }
  EXPECT_EQ(ErrUnexpectedEOF().message(), "unexpected EOF");
}

TEST(BinaryTest, FixedSizeBigEndianTextsAndCounts) {
  BinaryWriter w;
  w.WriteU8(0xfe);
  w.WriteU16(0x0102);
  w.WriteU32(0x03040506);
  w.WriteU64(0x0708090a0b0c0d0eULL);
  w.WriteBool(true);
  w.WriteString("héllo");
  w.WriteString("");
  w.WriteVarint(3);
  EXPECT_EQ((std::vector<uint8_t>(w.bytes().begin() + 1, w.bytes().begin() + 7)),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

  BinaryReader r(w.bytes());
  EXPECT_EQ(*r.ReadU8(), 0xfe);
  EXPECT_EQ(*r.ReadU16(), 0x0102);
  EXPECT_EQ(*r.ReadU32(), 0x03040506u);
  EXPECT_EQ(*r.ReadU64(), 0x0708090a0b0c0d0eULL);
  EXPECT_TRUE(*r.ReadBool());
  EXPECT_EQ(*r.ReadString(), "héllo");
  EXPECT_EQ(*r.ReadString(), "");
  // A count of 3 with nothing left for the elements.
  EXPECT_EQ(r.ReadCount().error(), ErrUnexpectedEOF());
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.ReadU32().error(), ErrUnexpectedEOF());
}

TEST(BinaryTest, TruncatedInputNeverReadsPastTheEnd) {
  BinaryWriter w;
  w.WriteString("a text long enough");
  w.WriteU32(7);
  const auto& full = w.bytes();
  for (size_t n = 0; n < full.size(); ++n) {
    BinaryReader r(full.data(), n);
    auto s = r.ReadString();
    auto u = s.ok() ? r.ReadU32() : Result<uint32_t>(s.error());
    EXPECT_FALSE(u.ok()) << n;
    EXPECT_LE(r.offset(), n);
  }
  // A huge declared length is refused before anything is allocated.
  BinaryWriter huge;
  huge.WriteVarint(std::numeric_limits<uint64_t>::max());
  BinaryReader r(huge.bytes());
  EXPECT_EQ(r.ReadString().error(), ErrUnexpectedEOF());
  BinaryReader r2(huge.bytes());
  EXPECT_EQ(r2.ReadCount(0).error(), ErrUnexpectedEOF());
}

}  // namespace
}  // namespace tarvex::common
