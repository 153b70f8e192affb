/*
 * Checks the buffer shapes that a single read yields, and the refusal of connections that cannot
 * hand out buffers. The read tests put bytes or an end of stream into one end of an in-memory
 * pipe, then run the read on the other end to completion, so no second task runs beside it.
 */
#include "tarvex/common/badtls/read_wait.h"

#include <gtest/gtest.h>

#include "tarvex/adapter/pipe.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/bytes_test_support.h"

namespace tarvex::common::badtls {
namespace {

using tarvex::testing::Bytes;
using tarvex::testing::RunTask;

std::string Text(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(ReadIntoBufferTest, BuffersTakeTheShapeAskedFor) {
  struct Case {
    ReadWaitOptions options;
    size_t capacity;
    std::string data;  // of "hello world"
  } cases[] = {
      {{}, kDefaultReadBufferSize, "hello world"},
      {{5, 3, 0}, kDefaultReadBufferSize, "hello world"},
      // The MTU bounds the data; the headrooms come on top.
      {{5, 3, 4}, 12, "hell"},
      {{0, 0, 4}, 4, "hell"},
  };
  // Each case gets a fresh pipe: with an MTU of 4 the read leaves "o world" behind, which would
  // otherwise reach the next case.
  for (const auto& c : cases) {
    asio::io_context io;
    auto [a, b] = adapter::MakePipe(io.get_executor());
    ASSERT_TRUE(RunTask(io, b->Write(Bytes("hello world"))).ok());
    auto got = RunTask(io, ReadIntoBuffer(*a, c.options));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->capacity(), c.capacity);
    EXPECT_EQ(Text(got->Data()), c.data);
    EXPECT_EQ(got->Front().size(), c.options.front_headroom);
    // The rear headroom, and whatever the data left unused, is free for a trailer.
    EXPECT_EQ(got->Rear().size(), c.capacity - c.options.front_headroom - c.data.size());
    // For {5, 3, 4} the rear room is 12 - 5 - 4 = 3, exactly what was asked; with the default
    // buffer it is far larger.
    EXPECT_GE(got->Rear().size(), c.options.rear_headroom);
  }
}

// The shape {2, 1, 4} gives 7 bytes, which "H:", "body" and "!" fill completely.
TEST(ReadIntoBufferTest, HeadersAndTrailersGrowTheDataInPlace) {
  asio::io_context io;
  auto [a, b] = adapter::MakePipe(io.get_executor());
  ASSERT_TRUE(RunTask(io, b->Write(Bytes("body"))).ok());
  auto got = RunTask(io, ReadIntoBuffer(*a, {2, 1, 4}));
  ASSERT_TRUE(got.ok());
  // Header bytes are written before Prepend and the trailer before Append, because those calls
  // shrink the rooms that Front and Rear return.
  got->Front()[0] = 'H';
  got->Front()[1] = ':';
  got->Prepend(2);
  got->Rear()[0] = '!';
  got->Append(1);
  EXPECT_EQ(Text(got->Data()), "H:body!");
  EXPECT_TRUE(got->Rear().empty());
}

TEST(ReadIntoBufferTest, EndOfStreamAndShapesWithoutRoom) {
  asio::io_context io;
  auto [a, b] = adapter::MakePipe(io.get_executor());
  // Closing without writing makes the first read meet the end of the stream.
  ASSERT_TRUE(RunTask(io, b->CloseWrite()).ok());
  auto end = RunTask(io, ReadIntoBuffer(*a, {}));
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(adapter::ErrEOF()));
  // The default buffer all taken by headrooms leaves nothing to read into.
  auto full = RunTask(io, ReadIntoBuffer(*a, {kDefaultReadBufferSize - 8, 8, 0}));
  // 32760 + 8 uses up all 32768 bytes. The shape is checked before the stream is touched, so this
  // error wins over the end of stream.
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().Is(ErrInvalidArgument()));
}

// The pipe's end is not a ReadWaiter, so the dynamic cast yields null and the caller gets an
// error.
TEST(NewReadWaitConnTest, AConnectionThatCannotWaitIsRefused) {
  asio::io_context io;
  auto [a, b] = adapter::MakePipe(io.get_executor());
  auto refused = NewReadWaitConn(a);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrInvalidArgument()));
}

}  // namespace
}  // namespace tarvex::common::badtls
