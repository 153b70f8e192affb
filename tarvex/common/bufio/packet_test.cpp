/*
 * Runs the packet wrappers and the packet relay over real UDP sockets on loopback. An echo task
 * answers packets, and a round trip returns both the text and the sender as the connection under
 * test reports it, which is where address translation shows. The echo loop ends only on an error,
 * so a test closes its socket before waiting for the task. The idle tests depend on real time and
 * choose their sleeps with a wide margin around the time-out.
 */
#include "tarvex/common/bufio/packet.h"

#include <thread>

#include <gtest/gtest.h>

#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/bufio/copy.h"
#include "tarvex/common/bufio/peers_test_support.h"
#include "tarvex/testing/bytes_test_support.h"

namespace tarvex::common::bufio {
namespace {

using std::chrono::milliseconds;
using testing::RunTask;
using testing::Spawn;

const IPAddr kLoopback = IPAddr::V4(127, 0, 0, 1);

using tarvex::testing::Bytes;

// Port 0 lets the kernel pick a free port; callers read it back through `LocalAddr`.
adapter::PacketConnPtr Udp(common::IoPool& pool) {
  auto conn = adapter::ListenUdp(pool.executor(), Destination(kLoopback, 0));
  EXPECT_TRUE(conn.ok());
  return *conn;
}

// Echoes every packet back to its sender until closed.
asio::awaitable<Status> Echo(adapter::PacketConnPtr conn) {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto r = co_await conn->ReadFrom(buf);
    if (!r.ok()) co_return r.error();
    auto w = co_await conn->WriteTo(std::span<const uint8_t>(buf.data(), r->first), r->second);
    if (!w.ok()) co_return w.error();
  }
}

// The parameters are taken by value, so they live in the coroutine's frame while it is suspended.
asio::awaitable<Result<std::pair<std::string, Destination>>> RoundTrip(adapter::PacketConnPtr c,
                                                                       Destination to,
                                                                       std::string text) {
  auto w = co_await c->WriteTo(Bytes(text), to);
  if (!w.ok()) co_return w.error();
  std::vector<uint8_t> buf(2048);
  auto r = co_await c->ReadFrom(buf);
  if (!r.ok()) co_return r.error();
  co_return std::pair<std::string, Destination>(
      std::string(reinterpret_cast<char*>(buf.data()), r->first), r->second);
}

TEST(NATPacketConnTest, TranslatesHostsBothWaysOrOneWay) {
  common::IoPool pool(2);
  auto echo = Udp(pool);
  auto echoing = Spawn(pool, Echo(echo));
  const Destination real = echo->LocalAddr();
  const Destination name("echo.test", real.port);

  for (bool two_way : {true, false}) {
    // Both hosts are given with port 0 while packets use the echo's port, so translation works
    // here only because ports are left out of the comparison.
    auto nat = NewNATPacketConn(Udp(pool), Destination(kLoopback, 0), Destination("echo.test", 0),
                                two_way);
    // Writing to the name reaches the echo in both rounds; only the reported sender of the answer
    // differs.
    auto r = RunTask(pool, RoundTrip(nat, name, "ping"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->first, "ping");
    // The port passes unchanged either way.
    EXPECT_EQ(r->second, two_way ? name : real);
    nat->Close();
  }
  echo->Close();
  (void)echoing.get();
}

TEST(IdleTimeoutTest, EndsAfterQuietPeriodOnly) {
  common::IoPool pool(2);
  auto peer = Udp(pool);
  // The quiet period is long enough that a loaded machine's late wake-ups don't end it.
  auto [ctx, conn] = NewIdleTimeoutPacketConn(Context(), Udp(pool), milliseconds(1500));
  // Traffic every 100 ms keeps it open well past one quiet period.
  for (int i = 0; i < 25; ++i) {
    // 25 writes 100 ms apart take at least 2500 ms, more than the 1500 ms time-out, so the context
    // survives only if writes restart the period.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(RunTask(pool, conn->WriteTo(Bytes("x"), peer->LocalAddr())).ok());
  }
  EXPECT_FALSE(ctx.Done());
  std::this_thread::sleep_for(milliseconds(4000));
  EXPECT_TRUE(ctx.Done());
  std::vector<uint8_t> buf(16);
  // The time-out has closed the socket too, so the read fails instead of waiting for a packet.
  auto r = RunTask(pool, conn->ReadFrom(buf));
  EXPECT_FALSE(r.ok());
}

TEST(IdleTimeoutTest, ExistingTimeoutKeepsTheSmaller) {
  common::IoPool pool(1);
  auto [outer_ctx, conn] = NewIdleTimeoutPacketConn(Context(), Udp(pool), std::chrono::seconds(30));
  // 100 ms is less than 30 s, so the existing wrapper is tightened and comes back itself, not
  // wrapped a second time.
  auto [ctx, same] = NewIdleTimeoutPacketConn(outer_ctx, conn, milliseconds(100));
  EXPECT_EQ(same, conn);
  auto* idle = dynamic_cast<IdleTimeoutPacketConn*>(conn.get());
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->Timeout(), milliseconds(100));
  // A larger value must not loosen it: 10 s against 100 ms leaves 100 ms.
  auto [ctx2, again] = NewIdleTimeoutPacketConn(ctx, conn, std::chrono::seconds(10));
  EXPECT_EQ(idle->Timeout(), milliseconds(100));
  // 400 ms is enough only if the wait first set for 30 s was woken and armed again. `outer_ctx` is
  // checked because the first wrapping made it.
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_TRUE(outer_ctx.Done());
}

// The client side of a forwarded flow: its reads carry the fixed destination the client asked
// for; its writes go back to the client, and record the source they were given.
class InboundStub final : public adapter::PacketConn {
 public:
  InboundStub(adapter::PacketConnPtr socket, Destination client, Destination target)
      : socket_(std::move(socket)), client_(std::move(client)), target_(std::move(target)) {}
  adapter::Executor GetExecutor() override { return socket_->GetExecutor(); }
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    auto r = co_await socket_->ReadFrom(buf);
    if (!r.ok()) co_return r.error();
    // The real sender is replaced by the fixed target, which tells the relay where the packet
    // should go.
    co_return std::pair<size_t, Destination>(r->first, target_);
  }
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& source) override {
    // Recorded before the packet is sent, so once the client has its answer the test can read this
    // field.
    last_source = source;
    co_return co_await socket_->WriteTo(packet, client_);
  }
  void Close() override { socket_->Close(); }
  Destination last_source;

 private:
  adapter::PacketConnPtr socket_;
  Destination client_, target_;
};

// The path is client, `front`, `outbound`, echo and back. `inbound` stands between `front` and the
// relay, and the answer must reach it with the echo's address as source.
TEST(CopyPacketConnTest, RelaysBothWaysUntilCancelled) {
  common::IoPool pool(2);
  auto echo = Udp(pool);
  auto echoing = Spawn(pool, Echo(echo));
  auto client = Udp(pool);
  auto front = Udp(pool);
  auto inbound = std::make_shared<InboundStub>(front, client->LocalAddr(), echo->LocalAddr());
  auto outbound = Udp(pool);
  auto [ctx, cancel] = WithCancel(Context());
  auto relay = Spawn(pool, CopyPacketConn(ctx, inbound, outbound));

  auto r = RunTask(pool, RoundTrip(client, front->LocalAddr(), "hello"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->first, "hello");
  EXPECT_EQ(inbound->last_source, echo->LocalAddr());

  // The relay has no end of its own here; cancelling makes it return, and its status must carry
  // the cancellation as the reason.
  cancel();
  auto status = relay.get();
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Is(ErrCanceled()));
  // Both sides were closed.
  std::vector<uint8_t> buf(16);
  EXPECT_FALSE(RunTask(pool, outbound->ReadFrom(buf)).ok());
  // The echo socket isn't part of the relay, so it is closed separately to end its task.
  echo->Close();
  (void)echoing.get();
}

}  // namespace
}  // namespace tarvex::common::bufio
