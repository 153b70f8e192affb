#include "tarvex/common/interrupt/interrupt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tarvex/adapter/internal/adapter_test_support.h"
#include "tarvex/adapter/tcp_stream.h"

namespace tarvex::common::interrupt {
namespace {

namespace asio = boost::asio;
using adapter::StreamPtr;
using adapter::testing::RunTask;

// Counts closes; `on_close` runs inside `Close`.
class CountingStream final : public adapter::Stream {
 public:
  explicit CountingStream(adapter::Executor ex) : ex_(std::move(ex)) {}
  adapter::Executor GetExecutor() override { return ex_; }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t>) override {
    co_return adapter::ErrEOF();
  }
  asio::awaitable<Status> Write(std::span<const uint8_t>) override { co_return Ok(); }
  void Close() override {
    ++closes;
    if (on_close) on_close();
  }
  std::atomic<int> closes{0};
  std::function<void()> on_close;

 private:
  adapter::Executor ex_;
};

class CountingPacketConn final : public adapter::PacketConn {
 public:
  explicit CountingPacketConn(adapter::Executor ex) : ex_(std::move(ex)) {}
  adapter::Executor GetExecutor() override { return ex_; }
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(std::span<uint8_t>) override {
    co_return adapter::ErrClosed();
  }
  asio::awaitable<Status> WriteTo(std::span<const uint8_t>, const Destination&) override {
    co_return Ok();
  }
  void Close() override { ++closes; }
  std::atomic<int> closes{0};

 private:
  adapter::Executor ex_;
};

TEST(InterruptTest, ClosesInternalConnectionsOrAll) {
  asio::io_context io;
  auto group = NewGroup();
  group->Interrupt(true);  // an empty group: nothing happens

  auto internal = std::make_shared<CountingStream>(io.get_executor());
  auto external = std::make_shared<CountingStream>(io.get_executor());
  auto packets = std::make_shared<CountingPacketConn>(io.get_executor());
  auto w_internal = group->NewConn(internal, false);
  auto w_external = group->NewConn(external, true);
  auto w_packets = group->NewPacketConn(packets, false);
  EXPECT_EQ(w_internal->Lower(), internal.get());
  EXPECT_EQ(w_packets->Lower(), packets.get());

  group->Interrupt(false);
  EXPECT_EQ(internal->closes, 1);
  EXPECT_EQ(packets->closes, 1);
  EXPECT_EQ(external->closes, 0);

  // The interrupted ones are gone from the group; the external one goes now.
  group->Interrupt(true);
  EXPECT_EQ(internal->closes, 1);
  EXPECT_EQ(packets->closes, 1);
  EXPECT_EQ(external->closes, 1);
}

TEST(InterruptTest, WrapperClosedBeforeIsNotClosedAgain) {
  asio::io_context io;
  auto group = NewGroup();
  auto inner = std::make_shared<CountingStream>(io.get_executor());
  auto wrapped = group->NewConn(inner, false);
  wrapped->Close();
  EXPECT_EQ(inner->closes, 1);
  group->Interrupt(true);
  EXPECT_EQ(inner->closes, 1);
  // Closing the wrapper again passes to the connection again (whose close is idempotent).
  wrapped->Close();
  EXPECT_EQ(inner->closes, 2);

  // Dropping a wrapper closes its connection and takes it out of the group.
  auto dropped = std::make_shared<CountingStream>(io.get_executor());
  group->NewConn(dropped, false).reset();
  EXPECT_EQ(dropped->closes, 1);
  group->Interrupt(true);
  EXPECT_EQ(dropped->closes, 1);
}

TEST(InterruptTest, ClosingOutsideTheLockLetsACloseReachTheGroup) {
  asio::io_context io;
  auto group = NewGroup();
  auto inner = std::make_shared<CountingStream>(io.get_executor());
  StreamPtr registered_from_close;
  inner->on_close = [&] {
    // A close that dials again (a transport reconnecting) must not deadlock the group.
    registered_from_close =
        group->NewConn(std::make_shared<CountingStream>(io.get_executor()), false);
  };
  auto wrapped = group->NewConn(inner, false);
  group->Interrupt(false);
  EXPECT_EQ(inner->closes, 1);
  ASSERT_NE(registered_from_close, nullptr);
  inner->on_close = nullptr;
}

TEST(InterruptTest, InterruptedSocketIsReleasedOnceThoughClosedTwice) {
  asio::io_context io;
  auto group = NewGroup();
  auto pair =
      RunTask(io, [](adapter::Executor ex) -> asio::awaitable<std::pair<StreamPtr, StreamPtr>> {
        auto listener =
            adapter::TcpListener::Listen(ex, Destination(IPAddr::V4(127, 0, 0, 1), 0)).value();
        auto client = co_await adapter::DialTcp(ex, listener->LocalAddr());
        auto server = co_await listener->Accept();
        co_return std::make_pair(StreamPtr(client.value()), server.value());
      }(io.get_executor()));

  StreamPtr wrapped = group->NewConn(pair.first, false);
  int fd = wrapped->NativeHandle();
  ASSERT_GE(fd, 0);
  group->Interrupt(false);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);

  // A socket opened now takes the freed number; the wrapper's own close must not touch it.
  // Lower free numbers are taken first, so open sockets until one gets it.
  std::vector<int> others;
  int reused = -1;
  for (int i = 0; i < 64 && reused != fd; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    if (s == fd) {
      reused = s;
    } else {
      others.push_back(s);
    }
  }
  for (int s : others) close(s);
  ASSERT_EQ(reused, fd);
  wrapped->Close();
  wrapped.reset();
  EXPECT_NE(fcntl(reused, F_GETFD), -1);
  close(reused);

  // The peer saw the connection end.
  auto end = RunTask(io, [](StreamPtr s) -> asio::awaitable<Error> {
    uint8_t buf[4];
    co_return (co_await s->ReadSome(buf)).error();
  }(pair.second));
  EXPECT_TRUE(end.Is(adapter::ErrEOF()));
}

TEST(InterruptTest, RegistersClosesAndInterruptsFromManyThreads) {
  asio::io_context io;
  auto group = NewGroup();
  std::vector<std::shared_ptr<CountingStream>> inners;
  for (int i = 0; i < 400; ++i)
    inners.push_back(std::make_shared<CountingStream>(io.get_executor()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < 400; i += 4) {
        auto w = group->NewConn(inners[i], i % 3 == 0);
        if (i % 2 == 0) w->Close();
        if (i % 10 == 0) group->Interrupt(false);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every wrapper is gone (each was dropped at the end of its loop turn), so every connection
  // was closed at least once and the group is empty.
  for (auto& inner : inners) EXPECT_GE(inner->closes, 1);
  group->Interrupt(true);
  for (auto& inner : inners) EXPECT_LE(inner->closes, 3);
}

TEST(ExternalMarkTest, CarriedByDerivedContexts) {
  Context ctx;
  EXPECT_FALSE(IsExternalConnectionFromContext(ctx));
  Context marked = ContextWithIsExternalConnection(ctx);
  EXPECT_TRUE(IsExternalConnectionFromContext(marked));
  auto [child, cancel] = WithCancel(marked);
  EXPECT_TRUE(IsExternalConnectionFromContext(child));
  EXPECT_FALSE(IsExternalConnectionFromContext(ctx));
}

}  // namespace
}  // namespace tarvex::common::interrupt
