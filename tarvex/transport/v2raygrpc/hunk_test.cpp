/*
 * Checks the encoder against literal bytes, the decoder against valid, cut and malformed
 * sequences, and the stream reader over a pipe. The decoder cases sit in one table and go through
 * a helper that feeds one decoder slice by slice, so the result is shown not to depend on where
 * the input is cut. Error cases compare the whole message text, so rewording an error in the
 * decoder breaks them.
 */
#include "tarvex/transport/v2raygrpc/hunk.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "tarvex/adapter/pipe.h"
#include "tarvex/common/binary.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/bytes_test_support.h"

namespace tarvex::transport::v2raygrpc {
namespace {

using tarvex::testing::ByteVector;
using tarvex::testing::FromHex;

TEST(HunkTest, EncodesTheMessageLayout) {
  // M counts the key, the length byte and the payload: 1 + 1 + 3 = 5. The empty payload below
  // still carries a key and a zero length, so its M is 2.
  EXPECT_EQ(EncodeHunk(ByteVector("abc")), FromHex("00 00 00 00 05 0A 03 61 62 63"));
  EXPECT_EQ(EncodeHunk({}), FromHex("00 00 00 00 02 0A 00"));
  std::vector<uint8_t> big(300, 'x');
  auto out = EncodeHunk(big);
  // 300 payload bytes and an 8-byte header; M is 303 = 0x12F, and 300 as a varint is AC 02.
  ASSERT_EQ(out.size(), 308u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8), FromHex("00 00 00 01 2F 0A AC 02"));
  // Sizes around the points where the varint grows: 127 takes one byte, 128 and 16383 two, 16384
  // three, 2097152 four.
  for (size_t n : {size_t{127}, size_t{128}, size_t{16383}, size_t{16384}, size_t{2097152}}) {
    EXPECT_EQ(HunkHeaderSize(n), 6 + common::VarintSize(n)) << n;
  }
}

// Decodes `wire` fed in pieces of `piece` bytes, collecting the payload.
Result<std::string> Decode(const std::vector<uint8_t>& wire, size_t piece, size_t max_data,
                           bool* boundary = nullptr) {
  // One decoder lives through all pieces, so a prefix, varint or field split between two of them
  // has to resume from its saved state.
  HunkDecoder d;
  std::string out;
  size_t pos = 0;
  while (pos < wire.size()) {
    size_t len = std::min(piece, wire.size() - pos);
    auto in = std::span(wire.data() + pos, len);
    while (!in.empty()) {
      auto step = d.Next(in, max_data);
      if (!step.ok()) return step.error();
      // The inner loop ends only because each call uses up at least one byte of a non-empty slice.
      EXPECT_GT(step->consumed, 0u);
      EXPECT_LE(step->data.size(), max_data);
      out.append(step->data.begin(), step->data.end());
      in = in.subspan(step->consumed);
    }
    pos += len;
  }
  // Set only on success; a decoding error returns before this point.
  if (boundary) *boundary = d.AtMessageBoundary();
  return out;
}

TEST(HunkTest, DecodesMessagesByTheirLengthPrefix) {
  struct Case {
    const char* name;
    // Hex text. In the unknown-fields case 0x18 = 24 covers fields of 3 + 9 + 4 + 5 bytes and 3
    // bytes of data. In the overflow case the tenth varint byte, 7F, holds more than the one bit
    // that still fits.
    std::string wire;
    std::string want;   // payload, when no error
    std::string error;  // expected error text
    bool boundary = true;
  } cases[] = {
      {"ours", "00 00 00 00 05 0A 03 61 62 63", "abc", ""},
      // Our empty write and a library's empty Hunk (no bytes at all) are both empty messages;
      // neither eats into the next message.
      {"empty ours then abc", "00 00 00 00 02 0A 00 00 00 00 00 05 0A 03 61 62 63", "abc", ""},
      {"empty library then abc", "00 00 00 00 00 00 00 00 00 05 0A 03 61 62 63", "abc", ""},
      {"unknown fields skipped",
       // field 2 varint 150, field 3 fixed64, field 4 bytes "zz", field 5 fixed32, then data.
       "00 00 00 00 18 10 96 01 19 01 02 03 04 05 06 07 08 22 02 7A 7A 2D 01 02 03 04 0A 01 71",
       "q", ""},
      {"two data fields", "00 00 00 00 06 0A 01 61 0A 01 62", "ab", ""},
      {"cut inside payload", "00 00 00 00 05 0A 03 61 62", "ab", "", false},
      {"cut inside prefix", "00 00 00", "", "", false},
      {"compressed", "01 00 00 00 05 0A 03 61 62 63", "", "v2ray-grpc: compressed message"},
      {"bad flag", "02 00 00 00 00", "", "v2ray-grpc: malformed message: bad compression flag"},
      {"data past message", "00 00 00 00 03 0A 05 61 62 63 64 65", "",
       "v2ray-grpc: malformed message: field runs past the message"},
      {"key past message", "00 00 00 00 01 0A", "",
       "v2ray-grpc: malformed message: field runs past the message"},
      {"fixed64 past message", "00 00 00 00 03 09 01 02", "",
       "v2ray-grpc: malformed message: field runs past the message"},
      {"group wire type", "00 00 00 00 02 0B 00", "",
       "v2ray-grpc: malformed message: unsupported wire type"},
      {"field number 0", "00 00 00 00 02 02 00", "",
       "v2ray-grpc: malformed message: field number 0"},
      {"varint overflow", "00 00 00 00 0C 0A FF FF FF FF FF FF FF FF FF 7F 00", "",
       "v2ray-grpc: malformed message: varint overflow"},
  };
  for (const auto& c : cases) {
    // One byte at a time stops the decoder in each state it passes through, 3 cuts at uneven
    // places, and 1000 hands over the whole wire. A `max_data` of 1 also forces the payload out
    // byte by byte.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1000}}) {
      for (size_t max_data : {size_t{1}, SIZE_MAX}) {
        bool boundary = false;
        auto got = Decode(FromHex(c.wire), piece, max_data, &boundary);
        if (c.error.empty()) {
          ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
          EXPECT_EQ(*got, c.want) << c.name << " piece " << piece;
          EXPECT_EQ(boundary, c.boundary) << c.name;
        } else {
          ASSERT_FALSE(got.ok()) << c.name;
          EXPECT_EQ(got.error().message(), c.error) << c.name;
        }
      }
    }
  }
}

TEST(HunkTest, ErrorsAreFinal) {
  HunkDecoder d;
  auto bad = FromHex("01 00 00 00 00");
  EXPECT_FALSE(d.Next(bad).ok());
  // Valid input by itself, so only the kept failure explains the second error.
  auto good = EncodeHunk(ByteVector("abc"));
  auto again = d.Next(good);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "v2ray-grpc: compressed message");
}

// The stream reader hands out big payloads over several small reads, takes the next header
// only afterwards, and ends with end of stream at or inside a message.
TEST(HunkReaderTest, ReadsPayloadsAcrossSlicesAndEnds) {
  asio::io_context io;
  std::vector<uint8_t> big(10000);
  // The pattern repeats only after 256 bytes, so a slice lost, doubled or put in the wrong place
  // shows in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> wire = EncodeHunk(big);
  for (uint8_t b : FromHex("00 00 00 00 00")) wire.push_back(b);
  auto abc = EncodeHunk(ByteVector("abc"));
  wire.insert(wire.end(), abc.begin(), abc.end());
  auto cut = EncodeHunk(ByteVector("tail"));
  // Two bytes short: the header promises 4 payload bytes, and only "ta" arrives.
  wire.insert(wire.end(), cut.begin(), cut.end() - 2);

  auto pipe = adapter::MakePipe(io.get_executor(), 1 << 20);
  adapter::StreamPtr a = pipe.first;
  adapter::StreamPtr b = pipe.second;
  auto result = tarvex::testing::RunTask(io, [&]() -> asio::awaitable<Result<std::string>> {
    // The same coroutine writes everything before it reads, so the pipe has to hold the whole
    // wire.
    if (auto st = co_await a->Write(wire); !st.ok()) co_return st.error();
    (void)co_await a->CloseWrite();
    // The first fill holds the 8-byte header and at most 56 payload bytes; the rest of the big
    // payload takes the direct path into `buf`.
    HunkReader reader(64);
    std::string got;
    std::vector<size_t> sizes;
    uint8_t buf[1000];
    while (true) {
      auto n = co_await reader.Read(*b, buf);
      if (!n.ok()) {
        if (!n.error().Is(adapter::ErrEOF())) co_return n.error();
        break;
      }
      // The empty message in the middle must be passed over, not returned as a read of 0 bytes.
      EXPECT_GT(*n, 0u);
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    co_return got;
  }());
  ASSERT_TRUE(result.ok()) << result.error().message();
  std::string want(big.begin(), big.end());
  want += "abcta";
  EXPECT_EQ(*result, want);
}

}  // namespace
}  // namespace tarvex::transport::v2raygrpc
