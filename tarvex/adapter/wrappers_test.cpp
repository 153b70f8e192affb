/*
 * Checks the layers put over a stream or packet connection: replay of data already read,
 * translation of one packet address, and read deadlines for a stream that lacks them. The first
 * three tests wrap loopback sockets and the deadline tests wrap one end of a pipe, with the far
 * end driven from the same test. Several checks turn on NativeHandle, which has to be -1 while a
 * wrapper holds data or rewrites addresses, since a user of the raw descriptor would bypass that
 * work; the replaying wrappers show the real descriptor once they are drained.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "tarvex/adapter/buffered.h"
#include "tarvex/adapter/deadline.h"
#include "tarvex/adapter/internal/adapter_test_support.h"
#include "tarvex/adapter/pipe.h"
#include "tarvex/adapter/tcp_stream.h"

namespace tarvex::adapter {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RunTask;
using testing::Text;

const Destination kLoopback(IPAddr::V4(127, 0, 0, 1), 0);

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Nothing waits for the spawned coroutine, so whatever it captures by reference must outlive its
// last use there. Asio keeps the function object until the coroutine ends, so its captures stay
// valid across suspensions.
void Spawn(Executor ex, std::function<asio::awaitable<void>()> f) {
  asio::co_spawn(ex, std::move(f), asio::detached);
}

TEST(BufferedStreamTest, ReplaysThePeekedBytesThenReadsOn) {
  asio::io_context io;
  RunTask(io, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = TcpListener::Listen(ex, kLoopback).value();
    StreamPtr client = (co_await DialTcp(ex, listener->LocalAddr())).value();
    StreamPtr server = (co_await listener->Accept()).value();

    std::string payload(40 * 1024, '\0');
    // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern so that misplaced blocks
    // show. Byte 0 is 0, while byte 256 is 1792 + 1, whose low byte is 1.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
    Spawn(ex, [client, &payload]() -> asio::awaitable<void> {
      (void)co_await client->Write(Bytes(payload));
      (void)co_await client->CloseWrite();
    });

    // Peek 16 KiB as a sniffer would.
    std::vector<uint8_t> peek(16 * 1024);
    size_t got = 0;
    // A read may return fewer bytes than asked for, so this repeats until exactly 16 KiB are
    // taken; the shrinking subspan keeps it from taking more, and the other 24 KiB stay with the
    // socket.
    while (got < peek.size()) {
      auto n = co_await server->ReadSome(std::span(peek).subspan(got));
      EXPECT_TRUE(n.ok());
      if (!n.ok()) co_return;
      got += *n;
    }
    auto replay = NewBufferedStream(server, peek);
    EXPECT_EQ(replay->NativeHandle(), -1);
    EXPECT_EQ(replay->Lower(), server.get());
    // 16384 is 16 times 1000 plus 384, so reads of this size do not line up with the point where
    // the held bytes end and the socket's begin.
    auto [all, end] = co_await testing::ReadAll(replay, 1000);  // not a divisor of 16 KiB
    EXPECT_TRUE(end.Is(ErrEOF()));
    EXPECT_TRUE(all == payload);
    EXPECT_EQ(replay->NativeHandle(), server->NativeHandle());
    // With nothing to replay, the stream itself comes back and no layer is added.
    EXPECT_EQ(NewBufferedStream(server, {}), server);
  }());
}

TEST(BufferedPacketConnTest, ReturnsBufferedPacketsWithTheirAddressesFirst) {
  asio::io_context io;
  RunTask(io, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = ListenUdp(ex, kLoopback).value();
    auto b = ListenUdp(ex, kLoopback).value();
    Destination first(std::string("one.example"), 1);
    Destination second(IPAddr::V4(192, 0, 2, 2), 2);
    // Each held packet keeps its own source, which may even be a domain name, something a socket
    // could not report.
    auto conn = NewBufferedPacketConn(b, {{{'a', 'b', 'c', 'd'}, first}, {{'e'}, second}});
    EXPECT_EQ(conn->NativeHandle(), -1);
    (void)co_await a->WriteTo(Bytes("live"), b->LocalAddr());

    // One byte short of the first packet on purpose: as with a real datagram the 'd' is dropped,
    // and the next read must start with the second packet.
    uint8_t buf[3];
    auto r = co_await conn->ReadFrom(buf);
    EXPECT_EQ(Text(std::span(buf, r->first)), "abc");  // truncated to the buffer
    EXPECT_EQ(r->second, first);
    r = co_await conn->ReadFrom(buf);
    EXPECT_EQ(Text(std::span(buf, r->first)), "e");
    EXPECT_EQ(r->second, second);
    uint8_t big[16];
    r = co_await conn->ReadFrom(big);
    // "live" was sent before the first ReadFrom, yet has to come after the held packets.
    EXPECT_EQ(Text(std::span(big, r->first)), "live");
    EXPECT_EQ(r->second, a->LocalAddr());
    EXPECT_EQ(conn->NativeHandle(), b->NativeHandle());
  }());
}

TEST(NATPacketConnTest, TranslatesOneAddressBothWays) {
  asio::io_context io;
  RunTask(io, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto peer = ListenUdp(ex, kLoopback).value();
    auto other = ListenUdp(ex, kLoopback).value();
    auto local = ListenUdp(ex, kLoopback).value();
    Destination shown(std::string("dns.example"), 53);
    // Packets from the peer's address appear to come from `shown`, and packets written to `shown`
    // go to the peer.
    auto nat = NewNATPacketConn(local, peer->LocalAddr(), shown);
    EXPECT_EQ(nat->NativeHandle(), -1);

    uint8_t buf[16];
    (void)co_await peer->WriteTo(Bytes("from-peer"), local->LocalAddr());
    auto r = co_await nat->ReadFrom(buf);
    EXPECT_EQ(Text(std::span(buf, r->first)), "from-peer");
    EXPECT_EQ(r->second, shown);

    (void)co_await other->WriteTo(Bytes("from-other"), local->LocalAddr());
    r = co_await nat->ReadFrom(buf);
    // An address outside the mapping passes through unchanged, here when reading and below when
    // writing.
    EXPECT_EQ(r->second, other->LocalAddr());

    EXPECT_TRUE((co_await nat->WriteTo(Bytes("to-shown"), shown)).ok());
    r = co_await peer->ReadFrom(buf);
    EXPECT_EQ(Text(std::span(buf, r->first)), "to-shown");
    EXPECT_TRUE((co_await nat->WriteTo(Bytes("to-other"), other->LocalAddr())).ok());
    r = co_await other->ReadFrom(buf);
    EXPECT_EQ(Text(std::span(buf, r->first)), "to-other");
  }());
}

// A stream that cannot keep deadlines.
class NoDeadlines final : public Stream {
 public:
  // SetReadDeadline is not forwarded, so the deadline support of `inner_` stays out of reach and
  // WithReadDeadline has to add a layer.
  explicit NoDeadlines(StreamPtr inner) : inner_(std::move(inner)) {}
  Executor GetExecutor() override { return inner_->GetExecutor(); }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    co_return co_await inner_->ReadSome(buf);
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    co_return co_await inner_->Write(buf);
  }
  asio::awaitable<Status> CloseWrite() override { co_return co_await inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }

 private:
  StreamPtr inner_;
};

TEST(DeadlineStreamTest, TimesOutWithoutLosingLateBytes) {
  asio::io_context io;
  RunTask(io, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pipe = MakePipe(ex);
    StreamPtr a = pipe.first, b = pipe.second;
    StreamPtr plain = std::make_shared<NoDeadlines>(b);
    auto s = WithReadDeadline(plain);
    EXPECT_NE(s, plain);
    EXPECT_EQ(WithReadDeadline(a), a);  // the pipe keeps deadlines itself

    uint8_t buf[4];
    // Nothing has been written yet, so the outer read ends by the deadline while the read it
    // started on the inner stream goes on.
    s->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
    auto n = co_await s->ReadSome(buf);
    EXPECT_TRUE(n.error().Is(ErrTimeout()));

    // The inner read is still pending; what it brings comes with the next read.
    (void)co_await a->Write(Bytes("abcdef"));
    s->SetReadDeadline(std::nullopt);
    std::string got;
    // Six bytes do not fit the four-byte buffer, so at least two reads are needed, such as "abcd"
    // and then "ef"; what one read leaves over must be kept in order for the next.
    while (got.size() < 6) {
      n = co_await s->ReadSome(buf);
      EXPECT_TRUE(n.ok());
      if (!n.ok()) co_return;
      got += Text(std::span(buf, *n));
    }
    EXPECT_EQ(got, "abcdef");

    // A deadline set while a read waits ends it; the bytes that then arrive are kept.
    Spawn(ex, [s, a]() -> asio::awaitable<void> {
      co_await Sleep(20ms);
      s->SetReadDeadline(std::chrono::steady_clock::now());
      co_await Sleep(20ms);
      (void)co_await a->Write(Bytes("xy"));
      (void)co_await a->CloseWrite();
    });
    n = co_await s->ReadSome(buf);
    EXPECT_TRUE(n.error().Is(ErrTimeout()));
    // The write comes about 20 ms after the timeout, so "xy" and the end both arrive during this
    // pause, with no outer read waiting and the deadline still expired.
    co_await Sleep(60ms);
    s->SetReadDeadline(std::nullopt);
    auto [rest, end] = co_await testing::ReadAll(s);
    EXPECT_EQ(rest, "xy");
    EXPECT_TRUE(end.Is(ErrEOF()));
    // The end of the stream has to last: a further read reports it again and does not wait.
    n = co_await s->ReadSome(buf);
    EXPECT_TRUE(n.error().Is(ErrEOF()));
  }());
}

TEST(DeadlineStreamTest, CloseEndsAWaitingRead) {
  asio::io_context io;
  RunTask(io, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pipe = MakePipe(ex);
    StreamPtr a = pipe.first, b = pipe.second;
    auto s = NewDeadlineStream(std::make_shared<NoDeadlines>(b));
    // No deadline is set and `a` writes nothing, so only this close can end the read below.
    Spawn(ex, [s]() -> asio::awaitable<void> {
      co_await Sleep(20ms);
      s->Close();
    });
    uint8_t buf[4];
    auto n = co_await s->ReadSome(buf);
    EXPECT_TRUE(n.error().Is(ErrClosed()));
    // The inner stream was closed too.
    auto write = co_await a->Write(Bytes("z"));
    // `a` is the far end of the pipe, so its failing write shows that the close went through both
    // layers down to `b`.
    EXPECT_TRUE(write.error().Is(ErrClosed()));
    n = co_await b->ReadSome(buf);
    EXPECT_TRUE(n.error().Is(ErrClosed()));
  }());
}

}  // namespace
}  // namespace tarvex::adapter
