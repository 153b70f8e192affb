#include "tarvex/adapter/pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tarvex::adapter {
namespace {

template <class T>
T RunTask(asio::io_context& io, asio::awaitable<T> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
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
  EXPECT_TRUE(closed.Is(ErrClosed()));
}

}  // namespace
}  // namespace tarvex::adapter
