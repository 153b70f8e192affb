/*
 * Tests the forwarding calls end to end over in-memory pipes and loopback UDP sockets. Small
 * wrappers around real streams script what the inbound side, the server side and the dialer
 * answer, and record what they were asked. A test that reaches the relay spawns the call, plays
 * client and server from the test body, then ends both directions so that the relay returns. Tests
 * of earlier failures run the call to its end and check the returned error together with the
 * recorded reports and dials.
 */
#include "tarvex/outbound/forward.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvex/adapter/conn.h"
#include "tarvex/adapter/context.h"
#include "tarvex/adapter/pipe.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/bufio/peers_test_support.h"
#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/outbound/internal/logger_test_support.h"
#include "tarvex/testing/bytes_test_support.h"

namespace tarvex::outbound {
namespace {

using common::bufio::testing::RunTask;
using common::bufio::testing::Spawn;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

// Used both as the bind address of the test sockets and as the "resolved" address of the domain in
// the packet test.
const IPAddr kLoopback = IPAddr::V4(127, 0, 0, 1);

using tarvex::testing::Bytes;

// Collects everything up to the end of the stream. It returns once the other side has closed or
// half-closed, so an empty result also proves that the close happened.
asio::awaitable<std::string> ReadAll(adapter::StreamPtr s) {
  std::string out;
  uint8_t buf[256];
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    // Any error counts as the end, so a caller cannot tell a clean end from a broken stream.
    if (!n.ok()) co_return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// An inbound connection whose server side still owes its client a reply.
class ReportingStream final : public adapter::Stream, public adapter::HandshakeReporter {
 public:
  // The two replies are what the handshake reports return, which lets a test make the act of
  // reporting fail.
  ReportingStream(adapter::StreamPtr inner, Status failure_reply, Status success_reply)
      : inner_(std::move(inner)),
        failure_reply_(std::move(failure_reply)),
        success_reply_(std::move(success_reply)) {}
  adapter::Executor GetExecutor() override { return inner_->GetExecutor(); }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    return inner_->ReadSome(buf);
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    return inner_->Write(buf);
  }
  void Close() override { inner_->Close(); }
  bool SetReadDeadline(adapter::Deadline d) override { return inner_->SetReadDeadline(d); }
  adapter::Stream* Lower() override { return inner_.get(); }

  asio::awaitable<Status> HandshakeFailure(Error error) override {
    // Recorded before the scripted reply is returned, so a report that fails is still seen.
    reports.push_back("failure: " + error.message());
    co_return failure_reply_;
  }
  asio::awaitable<Status> HandshakeSuccess() override {
    reports.push_back("success");
    co_return success_reply_;
  }
  std::vector<std::string> reports;

 private:
  adapter::StreamPtr inner_;
  Status failure_reply_, success_reply_;
};

// A server connection that opens with its first write; records that write.
class EarlyServer final : public adapter::Stream, public adapter::EarlyConn {
 public:
  explicit EarlyServer(adapter::StreamPtr inner) : inner_(std::move(inner)) {}
  adapter::Executor GetExecutor() override { return inner_->GetExecutor(); }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    co_return co_await inner_->ReadSome(buf);
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    // Later writes, which come from the relay, leave the recorded size and time alone.
    if (!first_write_size) {
      first_write_size = buf.size();
      first_write_at = Clock::now();
    }
    co_return co_await inner_->Write(buf);
  }
  asio::awaitable<Status> CloseWrite() override { co_return co_await inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  // Turns false with the first write even if that was empty, because the optional then holds 0 and
  // is no longer unset.
  bool NeedHandshake() const override { return !first_write_size.has_value(); }
  // Unset means no write yet, and 0 means an empty first write. The early-server tests depend on
  // this difference.
  std::optional<size_t> first_write_size;
  Clock::time_point first_write_at;

 private:
  adapter::StreamPtr inner_;
};

// A stream that cannot keep read deadlines.
class NoDeadline final : public adapter::Stream {
 public:
  // SetReadDeadline is not overridden, so the answer of the base Stream applies. The test that
  // uses this class relies on that being false.
  explicit NoDeadline(adapter::StreamPtr inner) : inner_(std::move(inner)) {}
  adapter::Executor GetExecutor() override { return inner_->GetExecutor(); }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    co_return co_await inner_->ReadSome(buf);
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    co_return co_await inner_->Write(buf);
  }
  asio::awaitable<Status> CloseWrite() override { co_return co_await inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }

 private:
  adapter::StreamPtr inner_;
};

// Answers each dial with the next scripted result; records what it was asked.
class ScriptedDialer final : public adapter::Dialer {
 public:
  // Used up from the front, one entry for each dial.
  std::vector<Result<adapter::StreamPtr>> results;
  std::vector<std::string> dials;
  // Must be set before ListenPacket is called, since calling an empty std::function throws.
  std::function<Result<adapter::PacketConnPtr>(const Destination&)> listen;

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination d) override {
    dials.push_back(std::string(network) + " " + d.ToString());
    auto record = adapter::ContextFrom(ctx);
    // Taken from the context and not from the argument, so it shows which record the dial ran
    // with. Each dial that carries a record overwrites it.
    if (record) seen_destination = record->destination;
    // A dial beyond the script fails with its own message, which shows up in the compared error
    // text.
    if (results.empty()) co_return Error::New("no script");
    auto r = results.front();
    results.erase(results.begin());
    co_return r;
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination d) override {
    dials.push_back("listen " + d.ToString());
    co_return listen(d);
  }
  Destination seen_destination;
};

// The pipes, sockets and spawned calls run on this pool, while the test body waits for them from
// its own thread.
class ForwardTest : public ::testing::Test {
 protected:
  common::IoPool pool_{2};
};

// Checks that a dial error reaches the caller unchanged and the inbound side exactly once.
TEST_F(ForwardTest, DialFailureIsReportedToTheInboundSide) {
  ScriptedDialer dialer;
  dialer.results = {Error::New("dial tcp 192.0.2.1:80: refused")};
  auto [client, server] = adapter::MakePipe(pool_.MakeStrand());
  auto inbound = std::make_shared<ReportingStream>(server, Ok(), Ok());
  adapter::InboundContext metadata;
  metadata.destination = Destination(IPAddr::V4(192, 0, 2, 1), 80);
  auto r = RunTask(pool_, NewConnection(Context(), dialer, inbound, metadata));
  EXPECT_EQ(r.error().message(), "dial tcp 192.0.2.1:80: refused");
  EXPECT_THAT(inbound->reports, ElementsAre("failure: dial tcp 192.0.2.1:80: refused"));
  EXPECT_THAT(dialer.dials, ElementsAre("tcp 192.0.2.1:80"));

  // A failing report is appended to the dial error.
  dialer.results = {Error::New("refused")};
  // The same pipe end can serve again, because the first call failed before any relay could use or
  // close it.
  auto failing = std::make_shared<ReportingStream>(server, Error::New("broken pipe"), Ok());
  r = RunTask(pool_, NewConnection(Context(), dialer, failing, metadata));
  // The dial error comes first and the reporting error is joined behind it, so the original cause
  // is not hidden.
  EXPECT_EQ(r.error().message(), "refused | write handshake failure: broken pipe");
}

// Here the dial works but the client cannot be told, so the new server stream must not be left
// open.
TEST_F(ForwardTest, FailedSuccessReportClosesTheServerConnection) {
  auto [remote_near, remote_far] = adapter::MakePipe(pool_.MakeStrand());
  ScriptedDialer dialer;
  dialer.results = {remote_near};
  auto [client, server] = adapter::MakePipe(pool_.MakeStrand());
  auto inbound = std::make_shared<ReportingStream>(server, Ok(), Error::New("client went away"));
  adapter::InboundContext metadata;
  // A domain without resolved addresses goes to the dialer as a name, since NewConnection does no
  // lookup.
  metadata.destination = Destination("app.test", 443);
  auto r = RunTask(pool_, NewConnection(Context(), dialer, inbound, metadata));
  EXPECT_EQ(r.error().message(), "client went away");
  // A failed success report is not followed by a failure report.
  EXPECT_THAT(inbound->reports, ElementsAre("success"));
  // The far end sees the server connection closed.
  EXPECT_EQ(RunTask(pool_, ReadAll(remote_far)), "");
  // The dial ran with the connection's own record.
  EXPECT_EQ(dialer.seen_destination, Destination("app.test", 443));
}

TEST_F(ForwardTest, ResolvedAddressesAreDialedInOrderWithTheDestinationPort) {
  ScriptedDialer dialer;
  auto [near, far] = adapter::MakePipe(pool_.MakeStrand());
  // The first address fails and the second gets the pipe, so both must show up in the recorded
  // dials.
  dialer.results = {Error::New("first refused"), near};
  auto [client, server] = adapter::MakePipe(pool_.MakeStrand());
  adapter::InboundContext metadata;
  metadata.destination = Destination("app.test", 8443);
  metadata.destination_addresses = {IPAddr::V4(192, 0, 2, 1), IPAddr::V4(192, 0, 2, 2)};
  // Spawned and not awaited, because the relay runs until both directions end and the body below
  // has to end them.
  auto relay = Spawn(pool_, NewConnection(Context(), dialer, server, metadata));
  // End both sides so that the relay returns.
  RunTask(pool_, client->CloseWrite()).ok();
  RunTask(pool_, far->CloseWrite()).ok();
  EXPECT_TRUE(relay.get().ok());
  EXPECT_THAT(dialer.dials, ElementsAre("tcp 192.0.2.1:8443", "tcp 192.0.2.2:8443"));

  dialer.dials.clear();
  // With every address refused no relay starts, so the already used `server` end can be passed
  // again.
  dialer.results = {Error::New("a refused"), Error::New("b refused")};
  auto r = RunTask(pool_, NewConnection(Context(), dialer, server, metadata));
  // The errors are joined in dial order.
  EXPECT_EQ(r.error().message(), "a refused | b refused");
}

// Covers what the direct form adds: a lookup before the dial, the strategy handed to it, and how
// its failure is reported.
TEST_F(ForwardTest, DirectFormResolvesThroughTheRouter) {
  common::dialer::testing::FakeRouter router;
  router.addresses["app.test"] = {IPAddr::V4(192, 0, 2, 7)};
  ScriptedDialer dialer;
  // A refused dial is enough, since the address that was dialed is what matters and no relay has
  // to be wound down.
  dialer.results = {Error::New("refused")};
  auto [client, server] = adapter::MakePipe(pool_.MakeStrand());
  auto inbound = std::make_shared<ReportingStream>(server, Ok(), Ok());
  adapter::InboundContext metadata;
  metadata.destination = Destination("app.test", 80);
  (void)RunTask(pool_, NewDirectConnection(Context(), &router, dialer, inbound, metadata, 3));
  // The address comes from the router and the port from the destination.
  EXPECT_THAT(dialer.dials, ElementsAre("tcp 192.0.2.7:80"));
  ASSERT_EQ(router.Lookups().size(), 1u);
  EXPECT_EQ(router.Lookups()[0].strategy, 3);

  // This name is not in the router's table. The script is used up too, so a dial would show as "no
  // script" and not as the lookup error.
  metadata.destination = Destination("gone.test", 80);
  auto r = RunTask(pool_, NewDirectConnection(Context(), &router, dialer, inbound, metadata, 0));
  EXPECT_EQ(r.error().message(), "lookup gone.test: no such host");
  EXPECT_EQ(inbound->reports.back(), "failure: lookup gone.test: no such host");
}

// Toward a server connection that opens with its first payload, a client that sends nothing
// within 300 ms gets an empty first write, and relaying starts.
TEST_F(ForwardTest, EarlyServerGetsAnEmptyFirstWriteAfterTheWait) {
  auto [client, inbound] = adapter::MakePipe(pool_.MakeStrand());
  auto [near, far] = adapter::MakePipe(pool_.MakeStrand());
  auto server = std::make_shared<EarlyServer>(near);
  // Taken before the call is spawned, so the measured span covers the whole wait.
  auto start = Clock::now();
  auto relay = Spawn(pool_, CopyEarlyConn(Context(), inbound, server));
  // Polls for at least 200 times 5 ms, about 1 s, which leaves ample room for the 300 ms wait.
  for (int i = 0; i < 200 && !server->first_write_size; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(server->first_write_size.has_value());
  // The assertion above makes sure that a write happened, so 0 here means an empty write and not a
  // missing one.
  EXPECT_EQ(*server->first_write_size, 0u);
  EXPECT_GE(server->first_write_at - start, milliseconds(300));
  // Sent after the wait has run out. It can arrive just if the read deadline was lifted before the
  // relay began.
  ASSERT_TRUE(RunTask(pool_, client->Write(Bytes("late hello"))).ok());
  ASSERT_TRUE(RunTask(pool_, client->CloseWrite()).ok());
  EXPECT_EQ(RunTask(pool_, ReadAll(far)), "late hello");
  // The client's direction has already ended. This ends the other one, which lets the relay
  // return.
  ASSERT_TRUE(RunTask(pool_, far->CloseWrite()).ok());
  EXPECT_TRUE(relay.get().ok());
}

TEST_F(ForwardTest, EarlyServerGetsTheFirstBytesAtOnce) {
  auto [client, inbound] = adapter::MakePipe(pool_.MakeStrand());
  auto [near, far] = adapter::MakePipe(pool_.MakeStrand());
  // The bytes are in the pipe before the call starts, so its first read finds them waiting.
  ASSERT_TRUE(RunTask(pool_, client->Write(Bytes("hello"))).ok());
  auto server = std::make_shared<EarlyServer>(near);
  auto start = Clock::now();
  auto relay = Spawn(pool_, CopyEarlyConn(Context(), inbound, server));
  ASSERT_TRUE(RunTask(pool_, client->CloseWrite()).ok());
  EXPECT_EQ(RunTask(pool_, ReadAll(far)), "hello");
  // All 5 bytes of "hello" travel in the opening write and are not left for the relay.
  EXPECT_EQ(server->first_write_size, 5u);
  // Below the 300 ms wait, so the write cannot have been held back until the deadline.
  EXPECT_LT(server->first_write_at - start, milliseconds(250));
  ASSERT_TRUE(RunTask(pool_, far->CloseWrite()).ok());
  EXPECT_TRUE(relay.get().ok());
}

// An inbound connection that cannot take deadlines is not read before the first write.
TEST_F(ForwardTest, NoReadBeforeTheFirstWriteWithoutDeadlines) {
  auto [client, inbound] = adapter::MakePipe(pool_.MakeStrand());
  auto [near, far] = adapter::MakePipe(pool_.MakeStrand());
  // Data is ready on purpose: the first write must be empty even so, which shows that no read was
  // tried before it.
  ASSERT_TRUE(RunTask(pool_, client->Write(Bytes("data"))).ok());
  auto server = std::make_shared<EarlyServer>(near);
  auto relay =
      Spawn(pool_, CopyEarlyConn(Context(), std::make_shared<NoDeadline>(inbound), server));
  ASSERT_TRUE(RunTask(pool_, client->CloseWrite()).ok());
  // The waiting bytes are not lost, as the relay delivers them after the empty opening write.
  EXPECT_EQ(RunTask(pool_, ReadAll(far)), "data");
  EXPECT_EQ(server->first_write_size, 0u);
  ASSERT_TRUE(RunTask(pool_, far->CloseWrite()).ok());
  EXPECT_TRUE(relay.get().ok());
}

TEST_F(ForwardTest, EarlyServerReadFailureIsReadPayload) {
  auto [client, inbound] = adapter::MakePipe(pool_.MakeStrand());
  auto [near, far] = adapter::MakePipe(pool_.MakeStrand());
  // Closed before the call, so the read of the first payload fails with something other than a
  // time-out.
  client->Close();
  auto server = std::make_shared<EarlyServer>(near);
  auto r = RunTask(pool_, CopyEarlyConn(Context(), inbound, server));
  ASSERT_FALSE(r.ok());
  // Just the prefix is compared, because the cause behind it belongs to the pipe.
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("read payload: "));
  // The server connection was closed.
  EXPECT_EQ(RunTask(pool_, ReadAll(far)), "");
}

// The client side of a UDP flow: each read carries the requested destination.
class InboundPackets final : public adapter::PacketConn, public adapter::DestinationUpdater {
 public:
  InboundPackets(adapter::PacketConnPtr socket, Destination client, Destination target)
      : socket_(std::move(socket)), client_(std::move(client)), target_(std::move(target)) {}
  adapter::Executor GetExecutor() override { return socket_->GetExecutor(); }
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    auto r = co_await socket_->ReadFrom(buf);
    if (!r.ok()) co_return r.error();
    // The real sender is replaced by the requested target, so the relay sees packets addressed to
    // the domain although they came from a plain local socket.
    co_return std::pair<size_t, Destination>(r->first, target_);
  }
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> p, const Destination& source) override {
    {
      // The lock covers the push alone and is released before the co_await, so it is not held
      // while the coroutine is suspended.
      std::lock_guard lock(mu);
      sources.push_back(source);
    }
    // The client socket cannot see `source`, as every reply goes out from the same local socket.
    // That is why the sources are recorded above.
    co_return co_await socket_->WriteTo(p, client_);
  }
  void Close() override { socket_->Close(); }
  void UpdateDestination(const IPAddr& address) override { updated = address; }

  std::mutex mu;
  std::vector<Destination> sources;
  IPAddr updated;

 private:
  adapter::PacketConnPtr socket_;
  Destination client_, target_;
};

// Sends one packet through a real echo socket for each setting of the option and compares the
// source that the reply shows to the client.
TEST_F(ForwardTest, PacketRepliesShowTheDomainUnlessUnmappingIsOff) {
  // Port 0 lets the system pick a free port, which is read back through LocalAddr.
  auto echo = *adapter::ListenUdp(pool_.executor(), Destination(kLoopback, 0));
  // The socket is passed as a parameter, which the coroutine frame keeps. A capture would be gone
  // with the temporary lambda while the coroutine still ran.
  auto echoing = Spawn(pool_, [](adapter::PacketConnPtr c) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(512);
    for (;;) {
      auto r = co_await c->ReadFrom(buf);
      if (!r.ok()) co_return;
      (void)co_await c->WriteTo(std::span<const uint8_t>(buf.data(), r->first), r->second);
    }
  }(echo));
  // Has the echo socket's real port, because the forwarding swaps just the host and keeps the
  // destination's port.
  const Destination name("echo.test", echo->LocalAddr().port);

  for (bool disable_unmapping : {false, true}) {
    auto client = *adapter::ListenUdp(pool_.executor(), Destination(kLoopback, 0));
    auto front = *adapter::ListenUdp(pool_.executor(), Destination(kLoopback, 0));
    auto inbound = std::make_shared<InboundPackets>(front, client->LocalAddr(), name);
    ScriptedDialer dialer;
    // Ignores the address it is given and opens a fresh loopback socket. The requested address is
    // checked through `dials` instead.
    dialer.listen = [&](const Destination&) -> Result<adapter::PacketConnPtr> {
      auto c = adapter::ListenUdp(pool_.executor(), Destination(kLoopback, 0));
      if (!c.ok()) return c.error();
      return adapter::PacketConnPtr(*c);
    };
    adapter::InboundContext metadata;
    metadata.destination = name;
    // Stands in for the router's result, so the name is not looked up and the ListenSerial branch
    // is taken.
    metadata.destination_addresses = {kLoopback};
    metadata.inbound_options.udp_disable_domain_unmapping = disable_unmapping;
    auto [ctx, cancel] = WithCancel(Context());
    auto relay = Spawn(pool_, NewPacketConnection(ctx, dialer, inbound, metadata));
    ASSERT_TRUE(RunTask(pool_, client->WriteTo(Bytes("ping"), front->LocalAddr())).ok());
    std::vector<uint8_t> buf(64);
    auto reply = RunTask(pool_, client->ReadFrom(buf));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), reply->first), "ping");
    {
      std::lock_guard lock(inbound->mu);
      ASSERT_EQ(inbound->sources.size(), 1u);
      // With the option off, translation works both ways and the reply shows echo.test. With it
      // on, the reply shows the echo socket's own address.
      EXPECT_EQ(inbound->sources[0], disable_unmapping ? echo->LocalAddr() : name);
    }
    // The inbound side is told the chosen address under both settings.
    EXPECT_EQ(inbound->updated, kLoopback);
    EXPECT_THAT(dialer.dials, ElementsAre("listen 127.0.0.1:" + std::to_string(name.port)));
    // No protocol is set, so there is no idle time-out, and cancelling is what ends this relay.
    cancel();
    // Waiting here matters as well: the call holds a reference to `dialer`, which goes away at the
    // end of this pass.
    EXPECT_TRUE(relay.get().error().Is(ErrCanceled()));
  }
  // Closing the socket makes the echo loop's read fail, which ends the coroutine so that the wait
  // below returns.
  echo->Close();
  echoing.get();
}

TEST(NewErrorTest, ClosedErrorsAreDebugOthersAreErrors) {
  testing::RecordingLogger logger;
  NewError(&logger, Context(), adapter::ErrEOF());
  // The closed error is wrapped here, so the check has to look through the wrapping to keep it at
  // debug level.
  NewError(&logger, Context(), Error::Wrap("read", adapter::ErrClosed()));
  NewError(&logger, Context(), Error::New("dial tcp 1.2.3.4:80: i/o timeout"));
  NewError(nullptr, Context(), Error::New("no logger, no crash"));
  // Four calls give three lines, since the one with a null logger writes nothing.
  EXPECT_THAT(logger.Lines(),
              ElementsAre("debug connection closed: EOF",
                          "debug connection closed: read: use of closed network connection",
                          "error dial tcp 1.2.3.4:80: i/o timeout"));
}

}  // namespace
}  // namespace tarvex::outbound
