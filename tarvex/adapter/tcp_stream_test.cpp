/*
 * Exercises the kernel TCP and UDP connections through real loopback sockets, each test on an
 * io_context of its own. Test bodies run as coroutines under RunTask, and the TCP ones take both
 * ends of a connection from ConnectPair. What has to happen while a body waits (a close, a changed
 * deadline, a late write) comes from a detached coroutine or a thread that usually sleeps briefly
 * first, so that the wait is already pending. Coroutine bodies check with EXPECT only, because
 * gtest's ASSERT macros leave by a plain return, which a coroutine may not contain.
 */
#include "tarvex/adapter/tcp_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "tarvex/adapter/internal/adapter_test_support.h"

namespace tarvex::adapter {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RunTask;

// Port 0 leaves the choice to the kernel, so tests running side by side do not collide; the real
// port is read back through LocalAddr().
const Destination kLoopback(IPAddr::V4(127, 0, 0, 1), 0);

// Both ends as the plain interface; a test that needs members of TcpStream itself casts down.
struct Pair {
  StreamPtr client;
  StreamPtr server;
};

// Dialing before accepting works in one coroutine because the kernel completes the handshake for a
// listening socket on its own and queues the connection until Accept takes it. The listener ends
// with this function, while the two streams live on in the returned pair.
asio::awaitable<Pair> ConnectPair(Executor ex) {
  auto listener = TcpListener::Listen(ex, kLoopback).value();
  auto dial = co_await DialTcp(ex, listener->LocalAddr());
  EXPECT_TRUE(dial.ok()) << dial.error().message();
  auto accepted = co_await listener->Accept();
  EXPECT_TRUE(accepted.ok());
  co_return Pair{*dial, *accepted};
}

// Suspends only the calling coroutine, so the loop goes on running the others; a blocking sleep
// would hold them up too. as_tuple delivers the timer's error as a value, dropped here, instead of
// throwing it.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST(TcpStreamTest, CarriesBytesBothWaysAndHalfCloses) {
  asio::io_context io;
  RunTask(io, []() -> asio::awaitable<void> {
    auto pair = co_await ConnectPair(co_await asio::this_coro::executor);
    StreamPtr client = pair.client, server = pair.server;
    EXPECT_EQ(client->RemoteAddr(), server->LocalAddr());
    EXPECT_EQ(client->LocalAddr(), server->RemoteAddr());
    EXPECT_GE(client->NativeHandle(), 0);

    // Written from a second coroutine, since a write this large may have to wait for the reader to
    // make room, and in line that reader would never start. Capturing `big` by reference holds
    // because ReadAll runs to the end of the stream, which CloseWrite sends only after the write
    // is done with it.
    std::string big(256 * 1024, 'q');
    asio::co_spawn(
        client->GetExecutor(),
        [client, &big]() -> asio::awaitable<void> {
          EXPECT_TRUE((co_await client->Write(Bytes(big))).ok());
          EXPECT_TRUE((co_await client->CloseWrite()).ok());
        },
        asio::detached);
    auto [received, end] = co_await testing::ReadAll(server);
    EXPECT_EQ(received.size(), big.size());
    EXPECT_TRUE(end.Is(ErrEOF()));

    // The other direction still works after the half-close.
    EXPECT_TRUE((co_await server->Write(Bytes("back"))).ok());
    // The server has read all that the client sent, so this close ends the connection in order and
    // "back" still arrives. With unread bytes left, the kernel would reset the connection instead.
    server->Close();
    auto [reply, reply_end] = co_await testing::ReadAll(client);
    EXPECT_EQ(reply, "back");
    client->Close();
  }());
}

TEST(TcpStreamTest, ReadDeadlinesKeepTheBytes) {
  asio::io_context io;
  RunTask(io, []() -> asio::awaitable<void> {
    auto pair = co_await ConnectPair(co_await asio::this_coro::executor);
    StreamPtr client = pair.client, server = pair.server;
    uint8_t buf[16];

    // The client sends nothing here, so only the deadline can end the read.
    EXPECT_TRUE(server->SetReadDeadline(std::chrono::steady_clock::now() + 30ms));
    auto n = co_await server->ReadSome(buf);
    EXPECT_TRUE(n.error().Is(ErrTimeout()));
    // Still timed out while the deadline stays in the past.
    n = co_await server->ReadSome(buf);
    EXPECT_TRUE(n.error().Is(ErrTimeout()));

    // A deadline set while a read waits ends that read.
    server->SetReadDeadline(std::nullopt);
    // With the deadline cleared, the read below would wait for ever; after 20 ms it gets a
    // deadline that is already due and must end at once.
    asio::co_spawn(
        server->GetExecutor(),
        [server]() -> asio::awaitable<void> {
          co_await Sleep(20ms);
          server->SetReadDeadline(std::chrono::steady_clock::now());
        },
        asio::detached);
    n = co_await server->ReadSome(buf);
    EXPECT_TRUE(n.error().Is(ErrTimeout()));

    // A deadline moved later while a read waits lets the read finish.
    server->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
    // The old deadline falls at 20 ms and the bytes are sent at about 50 ms, so the read succeeds
    // only if moving the deadline to 10 s really replaced the first timer.
    asio::co_spawn(
        server->GetExecutor(),
        [server, client]() -> asio::awaitable<void> {
          server->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
          co_await Sleep(50ms);
          (void)co_await client->Write(Bytes("late"));
        },
        asio::detached);
    n = co_await server->ReadSome(buf);
    EXPECT_TRUE(n.ok());
    EXPECT_EQ(testing::Text(std::span(buf, n.value_or(0))), "late");
  }());
}

// Bytes already waiting are read (and a write the socket takes is made) without waiting for
// the loop, yet a reader whose peer always keeps bytes waiting still lets the loop's other
// handlers run; the end of the stream, a close and a reset peer read as before.
TEST(TcpStreamTest, ReadsAndWritesMadeAtOnceKeepTheLoopTurning) {
  asio::io_context io;
  RunTask(io, []() -> asio::awaitable<void> {
    auto pair = co_await ConnectPair(co_await asio::this_coro::executor);
    StreamPtr client = pair.client, server = pair.server;
    std::string sent(4096, 'x');
    EXPECT_TRUE((co_await client->Write(Bytes(sent))).ok());
    // Gives the 4096 bytes time to arrive, so that the one-byte reads below find data waiting.
    co_await Sleep(20ms);

    bool other_ran = false;
    // This handler can run only once a read gives the loop a turn, which makes `other_ran` the
    // sign that reads do not hog it.
    asio::post(co_await asio::this_coro::executor, [&other_ran] { other_ran = true; });
    int reads = 0;
    uint8_t one[1];
    // The cap of 1000 one-byte reads stays below the 4096 bytes sent, so the loop cannot run out
    // of data and hang.
    while (!other_ran && reads < 1000) {
      auto n = co_await server->ReadSome(one);
      EXPECT_TRUE(n.ok());
      ++reads;
    }
    EXPECT_TRUE(other_ran);
    // With kInlineCalls at 16, the turn should come at about the seventeenth read; 100 leaves room
    // for other scheduling without accepting a reader that holds the loop.
    EXPECT_LT(reads, 100);

    // The rest, then the end.
    EXPECT_TRUE((co_await client->CloseWrite()).ok());
    auto [rest, end] = co_await testing::ReadAll(server);
    // The single bytes and the rest must add up to what was sent: 17 reads, for instance, leave
    // 4079.
    EXPECT_EQ(rest.size() + static_cast<size_t>(reads), sent.size());
    EXPECT_TRUE(end.Is(ErrEOF()));

    // A write to a peer that reset its end fails.
    linger reset{1, 0};
    setsockopt(client->NativeHandle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    client->Close();
    co_await Sleep(20ms);
    Status written = Ok();
    // Stops at the first failure, but allows for a write that the kernel still accepts before the
    // reset shows.
    for (int i = 0; i < 3 && written.ok(); ++i) written = co_await server->Write(Bytes(sent));
    EXPECT_FALSE(written.ok());
    // ErrClosed() stands for a close on this side, so a peer's reset has to surface as a different
    // error.
    EXPECT_FALSE(written.error().Is(ErrClosed())) << written.error().message();

    server->Close();
    EXPECT_TRUE((co_await server->ReadSome(one)).error().Is(ErrClosed()));
    EXPECT_TRUE((co_await server->Write(Bytes("x"))).error().Is(ErrClosed()));
  }());
}

TEST(TcpStreamTest, CloseFromAnotherThreadEndsPendingReadAndReleasesOnce) {
  asio::io_context io;
  // Only the connecting runs as a coroutine; the test body stays an ordinary function, free to use
  // ASSERT and to block on a thread.
  auto pair = RunTask(io, ConnectPair(io.get_executor()));
  int fd = pair.server->NativeHandle();
  ASSERT_GE(fd, 0);
  std::thread closer([s = pair.server] {
    std::this_thread::sleep_for(30ms);
    s->Close();
  });
  // The stream is passed as a parameter, which is kept in the coroutine's frame; a capture would
  // live in the temporary lambda object instead.
  auto result = RunTask(io, [](StreamPtr s) -> asio::awaitable<Error> {
    uint8_t buf[8];
    co_return (co_await s->ReadSome(buf)).error();
  }(pair.server));
  // Joined before the descriptor checks, so that Close has returned and its release of the
  // descriptor is complete.
  closer.join();
  EXPECT_TRUE(result.Is(ErrClosed()));
  EXPECT_EQ(pair.server->NativeHandle(), -1);
  // fcntl fails on a number that is not open, which shows the descriptor itself is gone and not
  // just hidden by NativeHandle.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);

  // A descriptor that reuses the number survives a second close.
  int other = open("/dev/null", O_RDONLY);
  // open returns the lowest free number, normally the one just released, so a second Close that
  // closed `fd` again would take `other` with it.
  pair.server->Close();
  EXPECT_NE(fcntl(other, F_GETFD), -1);
  close(other);

  auto write = RunTask(io, [](StreamPtr s) -> asio::awaitable<Status> {
    co_return co_await s->Write(Bytes("x"));
  }(pair.server));
  EXPECT_TRUE(write.error().Is(ErrClosed()));
}

TEST(TcpStreamTest, LowWaterMarkHoldsReadinessUntilEnoughBytesOrLowered) {
  asio::io_context io;
  RunTask(io, []() -> asio::awaitable<void> {
    auto pair = co_await ConnectPair(co_await asio::this_coro::executor);
    auto server = std::dynamic_pointer_cast<TcpStream>(pair.server);
    StreamPtr client = pair.client;
    EXPECT_TRUE(server);
    // Stands in for an ASSERT, so that a failed cast ends the body before the pointer is used.
    if (!server) co_return;
    EXPECT_TRUE(server->SetReadLowWater(1000));
    EXPECT_TRUE((co_await client->Write(Bytes(std::string(100, 'a')))).ok());

    // 100 bytes do not reach the mark: the wait runs into its deadline, and the bytes stay.
    server->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
    EXPECT_TRUE((co_await server->WaitReadable()).error().Is(ErrTimeout()));
    // The deadline just used lies in the past by now; left in place, it would time out the waits
    // that follow.
    server->SetReadDeadline(std::nullopt);
    EXPECT_EQ(server->ReadableBytes(), 100u);

    // Reaching the mark wakes the wait.
    asio::co_spawn(
        client->GetExecutor(),
        [client]() -> asio::awaitable<void> {
          co_await Sleep(20ms);
          (void)co_await client->Write(Bytes(std::string(900, 'b')));
        },
        asio::detached);
    EXPECT_TRUE((co_await server->WaitReadable()).ok());
    // Polls for at most 100 times 5 ms, so that missing bytes fail the check below and do not hang
    // the test.
    for (int i = 0; i < 100 && server->ReadableBytes() < 1000; ++i) co_await Sleep(5ms);
    EXPECT_EQ(server->ReadableBytes(), 1000u);

    // A read takes what is there, and lowering the mark wakes a wait the bytes now satisfy.
    std::vector<uint8_t> buf(4096);
    auto n = co_await server->ReadSome(buf);
    EXPECT_EQ(n.value_or(0), 1000u);
    EXPECT_TRUE((co_await client->Write(Bytes("tail"))).ok());
    // The mark is still 1000 and only the 4 bytes of "tail" are there, so the wait below cannot
    // end until this coroutine lowers the mark to 1.
    asio::co_spawn(
        server->GetExecutor(),
        [server]() -> asio::awaitable<void> {
          co_await Sleep(20ms);
          EXPECT_TRUE(server->SetReadLowWater(1));
        },
        asio::detached);
    EXPECT_TRUE((co_await server->WaitReadable()).ok());
    n = co_await server->ReadSome(buf);
    EXPECT_EQ(testing::Text(std::span(buf.data(), n.value_or(0))), "tail");

    // The end of the stream is readable whatever the mark; a close ends a wait.
    EXPECT_TRUE(server->SetReadLowWater(1 << 16));
    EXPECT_TRUE((co_await client->CloseWrite()).ok());
    EXPECT_TRUE((co_await server->WaitReadable()).ok());
    EXPECT_TRUE((co_await server->ReadSome(buf)).error().Is(ErrEOF()));
    // The client has shut down only its sending side, so it can still wait for input, and the
    // server sends none before the close.
    auto pending = std::dynamic_pointer_cast<TcpStream>(pair.client);
    EXPECT_TRUE(pending->SetReadLowWater(1 << 16));
    asio::co_spawn(
        pending->GetExecutor(),
        [pending]() -> asio::awaitable<void> {
          co_await Sleep(20ms);
          pending->Close();
        },
        asio::detached);
    EXPECT_TRUE((co_await pending->WaitReadable()).error().Is(ErrClosed()));
    EXPECT_FALSE(pending->SetReadLowWater(1));
    EXPECT_EQ(pending->ReadableBytes(), 0u);
  }());
}

// The wait without a coroutine: it ends once bytes (or the end) arrive, reading nothing; a
// close ends it with ErrClosed(), as does a wait started after the close; with a read deadline
// set it is refused and nothing starts.
TEST(TcpStreamTest, WaitReadableThenRunsItsHandlerOnce) {
  asio::io_context io;
  auto pair = RunTask(io, ConnectPair(io.get_executor()));
  auto server = std::dynamic_pointer_cast<TcpStream>(pair.server);
  ASSERT_TRUE(server);
  std::vector<std::string> outcomes;
  // Copies of this handler go into several waits, yet all append to the same vector, whose length
  // therefore counts the handler runs.
  auto record = [&outcomes](Status s) { outcomes.push_back(s.ok() ? "ok" : s.error().message()); };
  // An io_context that ran out of work stays stopped until restart. run then returns once nothing
  // is outstanding, and a pending wait counts as outstanding work.
  auto run = [&io] {
    io.restart();
    io.run();
  };

  // An hour ahead, so the refusal comes from a deadline being set at all, not from one that has
  // passed.
  server->SetReadDeadline(std::chrono::steady_clock::now() + 1h);
  EXPECT_FALSE(server->WaitReadableThen(record));
  server->SetReadDeadline(std::nullopt);

  ASSERT_TRUE(server->WaitReadableThen(record));
  RunTask(io, [](StreamPtr c) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await c->Write(Bytes("ping"))).ok());
  }(pair.client));
  run();
  // Exactly one entry shows both that this wait ended once and that the refused one never ran its
  // handler.
  EXPECT_EQ(outcomes, std::vector<std::string>{"ok"});
  EXPECT_EQ(server->ReadableBytes(), 4u);

  // Empties the socket, so that the next wait can end only through the close.
  auto drained = RunTask(io, [](StreamPtr s) -> asio::awaitable<Result<size_t>> {
    std::vector<uint8_t> buf(16);
    co_return co_await s->ReadSome(buf);
  }(pair.server));
  EXPECT_EQ(drained.value_or(0), 4u);
  ASSERT_TRUE(server->WaitReadableThen(record));
  std::thread closer([server] {
    std::this_thread::sleep_for(20ms);
    server->Close();
  });
  run();
  closer.join();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1], ErrClosed().message());
  // A closed stream still accepts the wait and returns true; the error arrives through the
  // handler, not through the return value.
  ASSERT_TRUE(server->WaitReadableThen(record));
  run();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[2], ErrClosed().message());
}

TEST(UdpPacketConnTest, ExchangesPacketsAndKeepsDeadlines) {
  asio::io_context io;
  RunTask(io, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = ListenUdp(ex, kLoopback).value();
    auto b = ListenUdp(ex, kLoopback).value();
    EXPECT_TRUE((co_await a->WriteTo(Bytes("ping"), b->LocalAddr())).ok());
    uint8_t buf[64];
    auto r = co_await b->ReadFrom(buf);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(testing::Text(std::span(buf, r->first)), "ping");
    EXPECT_EQ(r->second, a->LocalAddr());

    // An IPv4-mapped destination goes out as IPv4.
    Destination mapped(IPAddr::V6(a->LocalAddr().addr.As16()), a->LocalAddr().port);
    EXPECT_TRUE((co_await b->WriteTo(Bytes("pong"), mapped)).ok());
    r = co_await a->ReadFrom(buf);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(testing::Text(std::span(buf, r->first)), "pong");

    // WriteTo needs an address and resolves no names, so a domain fails instead of starting a
    // lookup.
    EXPECT_FALSE(
        (co_await a->WriteTo(Bytes("x"), Destination(std::string("example.com"), 1))).ok());

    a->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
    r = co_await a->ReadFrom(buf);
    EXPECT_TRUE(r.error().Is(ErrTimeout()));
    // Closing twice must do no harm, and the read after it must report ErrClosed() even though the
    // expired deadline is still set.
    a->Close();
    a->Close();
    r = co_await a->ReadFrom(buf);
    EXPECT_TRUE(r.error().Is(ErrClosed()));
  }());
}

}  // namespace
}  // namespace tarvex::adapter
