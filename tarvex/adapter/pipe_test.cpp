#include "tarvex/adapter/pipe.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/bytes_test_support.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace tarvex::adapter {
namespace {

using tarvex::testing::Bytes;
using tarvex::testing::RunTask;

// Everything `s` delivers until a read fails, and that failure.
std::pair<std::string, Error> ReadToEnd(asio::io_context& io, StreamPtr s) {
  return RunTask(io, [](StreamPtr s) -> asio::awaitable<std::pair<std::string, Error>> {
    std::string out;
    uint8_t buf[64];
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      if (!n.ok()) co_return std::pair(out, n.error());
      out.append(reinterpret_cast<char*>(buf), *n);
    }
  }(s));
}

TEST(PipeTest, BytesFlowUntilHalfCloseThenEOF) {
  asio::io_context io;
  auto [a, b] = MakePipe(io.get_executor(), 4);  // small capacity: the writer must wait
  auto received = RunTask(io, [](StreamPtr a, StreamPtr b) -> asio::awaitable<std::string> {
    asio::co_spawn(
        a->GetExecutor(),
        [a]() -> asio::awaitable<void> {
          (void)co_await a->Write(Bytes("hello, pipe"));
          (void)co_await a->CloseWrite();
        },
        asio::detached);
    std::string out;
    uint8_t buf[3];
    for (;;) {
      auto n = co_await b->ReadSome(buf);
      if (!n.ok()) {
        EXPECT_TRUE(n.error().Is(ErrEOF()));
        break;
      }
      out.append(reinterpret_cast<char*>(buf), *n);
    }
    co_return out;
  }(a, b));
  EXPECT_EQ(received, "hello, pipe");
}

TEST(PipeTest, ReadDeadlineAndCloseEndPendingReads) {
  asio::io_context io;
  auto [a, b] = MakePipe(io.get_executor());
  auto timed_out = RunTask(io, [](StreamPtr b) -> asio::awaitable<Error> {
    b->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    uint8_t buf[8];
    auto n = co_await b->ReadSome(buf);
    co_return n.error();
  }(b));
  EXPECT_TRUE(timed_out.Is(ErrTimeout()));

  b->SetReadDeadline(std::nullopt);
  auto closed = RunTask(io, [](StreamPtr a, StreamPtr b) -> asio::awaitable<Error> {
    asio::co_spawn(
        a->GetExecutor(),
        [a]() -> asio::awaitable<void> {
          a->Close();
          a->Close();  // idempotent
          co_return;
        },
        asio::detached);
    uint8_t buf[8];
    auto n = co_await b->ReadSome(buf);
    co_return n.error();
  }(a, b));
  // Like a socket: the peer's close is an end of stream.
  EXPECT_TRUE(closed.Is(ErrEOF()));
}

TEST(PipeTest, CloseDeliversWhatWasWrittenThenEOFAndRefusesThePeer) {
  asio::io_context io;
  auto [a, b] = MakePipe(io.get_executor());
  ASSERT_TRUE(RunTask(io, a->Write(Bytes("last words"))).ok());
  a->Close();
  EXPECT_TRUE(RunTask(io, a->ReadSome(std::span<uint8_t>())).error().Is(ErrClosed()));
  EXPECT_TRUE(RunTask(io, a->Write(Bytes("x"))).error().Is(ErrClosed()));
  auto got = ReadToEnd(io, b);
  EXPECT_EQ(got.first, "last words");
  EXPECT_TRUE(got.second.Is(ErrEOF()));
  // Nobody reads what b sends any more.
  EXPECT_TRUE(RunTask(io, b->Write(Bytes("late"))).error().Is(ErrClosed()));
}

// A fault on one end: its calls (reads, writes, half-closes; counted together, per end) fail
// from the given one on and leave the pipe alone; the other end and Close keep working.
TEST(PipeTest, FaultFailsAnEndFromTheGivenCallOn) {
  asio::io_context io;
  PipeFault fault;
  fault.a_fails_at = 2;
  fault.failed = std::make_shared<std::atomic<size_t>>(0);
  auto [a, b] = MakePipe(io.get_executor(), fault);
  uint8_t buf[16];
  // b's calls do not count towards a's.
  ASSERT_TRUE(RunTask(io, b->Write(Bytes("to a"))).ok());
  ASSERT_TRUE(RunTask(io, b->Write(Bytes("!"))).ok());
  ASSERT_TRUE(RunTask(io, a->Write(Bytes("to b"))).ok());  // call 0
  auto n = RunTask(io, a->ReadSome(buf));                  // call 1
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "to a!");
  EXPECT_EQ(fault.failed->load(), 0u);

  b->SetReadDeadline(std::nullopt);  // not counted either way
  EXPECT_TRUE(RunTask(io, a->Write(Bytes("lost"))).error().Is(ErrPipeFault()));  // call 2
  EXPECT_TRUE(RunTask(io, a->ReadSome(buf)).error().Is(ErrPipeFault()));
  EXPECT_TRUE(RunTask(io, a->CloseWrite()).error().Is(ErrPipeFault()));
  EXPECT_EQ(fault.failed->load(), 3u);
  // The failed calls did nothing: b reads what a wrote before, and nothing after it.
  a->Close();
  auto got = ReadToEnd(io, b);
  EXPECT_EQ(got.first, "to b");
  EXPECT_TRUE(got.second.Is(ErrEOF()));

  // A fault at 0 fails the first call; an end without a fault index works as usual.
  PipeFault first;
  first.b_fails_at = 0;
  auto [c, d] = MakePipe(io.get_executor(), first);
  EXPECT_TRUE(RunTask(io, d->ReadSome(buf)).error().Is(ErrPipeFault()));
  ASSERT_TRUE(RunTask(io, c->Write(Bytes("x"))).ok());
  ASSERT_TRUE(RunTask(io, c->CloseWrite()).ok());
  EXPECT_TRUE(RunTask(io, d->Write(Bytes("y"))).error().Is(ErrPipeFault()));
}

// Both ends used from plain multi-threaded executors, without strands: a reader, a writer and
// a deadline changer on different threads, through a small buffer. A lost wake-up hangs here.
TEST(PipeTest, BulkTransferAcrossThreadsWithoutStrands) {
  asio::thread_pool pool(4);
  auto [a, b] = MakePipe(pool.get_executor(), 1000);
  constexpr size_t kTotal = 8 << 20;
  auto writer = asio::co_spawn(
      pool,
      [](StreamPtr a) -> asio::awaitable<Status> {
        std::vector<uint8_t> chunk(7919);
        size_t sent = 0;
        while (sent < kTotal) {
          size_t n = std::min(chunk.size(), kTotal - sent);
          for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>((sent + i) % 251);
          auto written = co_await a->Write(std::span(chunk.data(), n));
          if (!written.ok()) co_return written;
          sent += n;
        }
        co_return co_await a->CloseWrite();
      }(a),
      asio::use_future);
  std::atomic<bool> reading{true};
  std::thread deadlines([&, b = b] {
    while (reading.load()) {
      b->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
      std::this_thread::yield();
    }
  });
  auto reader = asio::co_spawn(
      pool,
      [](StreamPtr b) -> asio::awaitable<Result<size_t>> {
        std::vector<uint8_t> buf(4096);
        size_t got = 0;
        for (;;) {
          auto n = co_await b->ReadSome(buf);
          if (!n.ok()) {
            if (n.error().Is(ErrEOF())) co_return got;
            co_return n.error();
          }
          for (size_t i = 0; i < *n; ++i) {
            if (buf[i] != static_cast<uint8_t>((got + i) % 251)) co_return Error::New("corrupt");
          }
          got += *n;
        }
      }(b),
      asio::use_future);
  auto received = reader.get();
  reading.store(false);
  deadlines.join();
  EXPECT_TRUE(writer.get().ok());
  ASSERT_TRUE(received.ok()) << received.error().message();
  EXPECT_EQ(*received, kTotal);
  pool.join();
}

}  // namespace
}  // namespace tarvex::adapter
