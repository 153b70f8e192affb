/*
 * Pins the wire format of the binary reader and writer, and of the raw big-endian helpers, to byte
 * sequences written out by hand, so a writer and a reader that share the same mistake still fail.
 * Values go through BinaryWriter, and its bytes are compared or handed to BinaryReader, whose
 * reads must follow the order of the writes. Broken and cut-off inputs check that the reader
 * returns errors and stays within its bounds.
 */
#include "tarvex/common/binary.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace tarvex::common {
namespace {

TEST(BinaryTest, VarintRoundTripAndKnownEncodings) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  // Seven bits go in each byte, lowest group first, with the top bit set while more follow: 300 is
  // 0x2c plus 2 * 128, hence 0xac, 0x02. The 64-bit maximum needs nine groups of seven and a tenth
  // byte for its last bit.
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
  // A set top bit promises another byte, so 0x80 alone is cut off, not a zero.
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
  // Skips the single byte of WriteU8 and spans the next two writes, which shows the high byte
  // first and no padding between fields.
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
  // The refused count has still consumed its own byte.
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.ReadU32().error(), ErrUnexpectedEOF());
}

TEST(BinaryTest, RawBigEndianLoadsStoresAndAppends) {
  // Every byte has its top bit set, so a sign extension or a shift into the wrong byte shows.
  const std::vector<uint8_t> wire = {0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8};
  EXPECT_EQ(LoadBig16(wire.data()), 0x8192);
  EXPECT_EQ(LoadBig32(wire.data()), 0x8192a3b4u);
  EXPECT_EQ(LoadBig64(wire.data()), 0x8192a3b4c5d6e7f8ULL);
  // Evaluated by the compiler, so LoadBig16 has to stay constexpr.
  static_assert(LoadBig16(std::array<uint8_t, 2>{0xff, 0x01}.data()) == 0xff01);

  std::vector<uint8_t> stored(8);
  StoreBig16(stored.data(), 0x8192);
  EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + 2),
            std::vector<uint8_t>(wire.begin(), wire.begin() + 2));
  StoreBig32(stored.data(), 0x8192a3b4u);
  EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + 4),
            std::vector<uint8_t>(wire.begin(), wire.begin() + 4));
  StoreBig64(stored.data(), 0x8192a3b4c5d6e7f8ULL);
  EXPECT_EQ(stored, wire);

  // The leading zero shows that appending keeps what is there, and it puts the multi-byte values
  // at odd offsets.
  std::vector<uint8_t> appended = {0};
  AppendBig16(appended, 0x8192);
  AppendBig32(appended, 0xa3b4c5d6u);
  AppendBig64(appended, 0xe7f8000102030405ULL);
  EXPECT_EQ(appended, (std::vector<uint8_t>{0, 0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8, 0, 1,
                                            2, 3, 4, 5}));
  // The same bytes as the writer's.
  BinaryWriter w;
  w.WriteU64(0x8192a3b4c5d6e7f8ULL);
  EXPECT_EQ(w.bytes(), wire);
}

TEST(BinaryTest, TruncatedInputNeverReadsPastTheEnd) {
  BinaryWriter w;
  w.WriteString("a text long enough");
  w.WriteU32(7);
  const auto& full = w.bytes();
  for (size_t n = 0; n < full.size(); ++n) {
    BinaryReader r(full.data(), n);
    auto s = r.ReadString();
    // Cuts inside the text fail in ReadString, whose error is carried over; cuts in the last four
    // bytes fail in ReadU32.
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
