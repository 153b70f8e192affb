/*
 * Checks the framing against fixed bytes, then runs client and router against each other over
 * in-memory pipes. In the harness a dial hands the far end of the pipe to the router, which passes
 * a packet connection to an echo router, so a written datagram comes back to the client. The tests
 * then compare what the dialer, the echo router and the logger recorded. Inside coroutines they
 * use EXPECT with an explicit co_return, since the ASSERT macros contain a plain return, which a
 * coroutine does not allow.
 */
#include "tarvex/common/uot/uot.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tarvex/adapter/pipe.h"
#include "tarvex/common/mux/mux_test_support.h"
#include "tarvex/outbound/socks/socks_test_support.h"
#include "tarvex/route/pseudo_destination.h"

namespace tarvex::common::uot {
namespace {

namespace asio = boost::asio;
using mux::testing::B;
using mux::testing::Bytes;
using mux::testing::CaptureLogger;
using mux::testing::EchoRouter;
using mux::testing::RunUntilDone;
using mux::testing::Text;
using outbound::socks::testing::ReadN;

// The router refuses what reaches it at these names, so both sides must spell them alike.
static_assert(std::string_view(route::kUoTDestination) == kMagicAddress);
static_assert(std::string_view(route::kUoTLegacyDestination) == kLegacyMagicAddress);

TEST(UoTWireTest, RequestAndPacketsAgainstFixtures) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(AppendRequest(out, {true, Destination(IPAddr::V4(1, 1, 1, 1), 53)}).ok());
  // Connect flag 1, SOCKS type 1 for IPv4, four address bytes, then port 53 as 0 and 53.
  EXPECT_EQ(Text(out), B({1, 1, 1, 1, 1, 1, 0, 53}));
  out.clear();
  ASSERT_TRUE(AppendRequest(out, {false, Destination(std::string("dns.test"), 853)}).ok());
  // Type 3 is a domain, 8 its length, and port 853 is 3 * 256 + 0x55.
  EXPECT_EQ(Text(out), B({0, 3, 8}) + "dns.test" + B({3, 0x55}));

  out.clear();
  // An empty destination is accepted here because a connect mode frame holds no address.
  ASSERT_TRUE(AppendPacket(out, true, Destination(), Bytes("ping")).ok());
  EXPECT_EQ(Text(out), B({0, 4}) + "ping");
  out.clear();
  ASSERT_TRUE(AppendPacket(out, false, Destination(std::string("a.b"), 80), Bytes("x")).ok());
  // The domain type is 2 in the datagrams' own form, where the request above used 3. Port 80 comes
  // next, then the payload length 1.
  EXPECT_EQ(Text(out), B({2, 3}) + "a.b" + B({0, 80, 0, 1}) + "x");
  out.clear();
  ASSERT_TRUE(AppendPacket(out, false, Destination(IPAddr::V4(9, 8, 7, 6), 1), Bytes("")).ok());
  // An empty payload still makes a whole frame, ending in the length 0, 0.
  EXPECT_EQ(Text(out), B({0, 9, 8, 7, 6, 0, 1, 0, 0}));
  out.clear();
  std::array<uint8_t, 16> v6{};
  v6[15] = 1;
  ASSERT_TRUE(AppendPacket(out, false, Destination(IPAddr::V6(v6), 2), Bytes("")).ok());
  // The address ::1 is type 1, fifteen zero bytes and a 1; port 2 and length 0 follow.
  EXPECT_EQ(Text(out), B({1}) + std::string(15, '\0') + B({1, 0, 2, 0, 0}));
  std::string big(70000, 'x');
  // 70000 is above the 65535 that the length field can hold.
  EXPECT_EQ(AppendPacket(out, true, Destination(), Bytes(big)).error().message(),
            "UoT write: packet too large");
  // Unlike a connect mode datagram, a request must name a host.
  EXPECT_EQ(AppendRequest(out, {true, Destination()}).error().message(), "invalid destination");
}

// A dialer whose streams are served by the UoT router over an echo router.
struct Harness {
  // The dialer's callback captures `this` and the client keeps a pointer to `dialer`, so a harness
  // has to stay where it was built.
  explicit Harness(uint8_t version)
      : dialer([this](adapter::StreamPtr conn) { return Serve(conn); }), client(&dialer, version) {}

  asio::awaitable<void> Serve(adapter::StreamPtr conn) {
    adapter::InboundContext metadata;
    // Stands in for an inbound by using the name dialled last, so dials should not overlap. It
    // relies on the dialer having recorded the destination before this runs.
    metadata.destination = dialer.destinations.back();
    auto st = co_await router.RouteConnection(Context(), conn, metadata);
    if (!st.ok()) last_error = st.error().message();
  }

  std::shared_ptr<EchoRouter> echo = std::make_shared<EchoRouter>();
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
  // Has to stay below `echo` and `logger`: members are initialised in declaration order, and this
  // one copies both pointers.
  Router router{echo, logger};
  outbound::socks::testing::PipeDialer dialer;
  Client client;
  std::string last_error;
};

TEST(UoTRouterTest, ConnectModeVersion2) {
  Harness h(0);  // 0 counts as 2
  asio::io_context io;
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    auto pc = co_await h.client.DialPacket(Context(), Destination(IPAddr::V4(1, 1, 1, 1), 53));
    EXPECT_TRUE(pc.ok());
    if (!pc.ok()) co_return;
    // The empty destination is ignored in connect mode. This write also carries the request, so
    // the router can only route the connection from here on.
    EXPECT_TRUE((co_await (*pc)->WriteTo(Bytes("ping"), Destination())).ok());
    std::vector<uint8_t> buf(64);
    auto got = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(got.ok());
    if (!got.ok()) co_return;
    EXPECT_EQ(Text(buf, got->first), "ping");
    // The frame has no address in this mode; the source is the destination the client itself asked
    // for.
    EXPECT_EQ(got->second.ToString(), "1.1.1.1:53");
    (*pc)->Close();
  }());
  // Version 0 must dial the current name, not the legacy one.
  EXPECT_EQ(h.dialer.destinations.at(0), Destination(std::string(kMagicAddress), 0));
  EXPECT_EQ(h.dialer.networks.at(0), "tcp");
  auto seen = h.echo->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].packet);
  EXPECT_EQ(seen[0].metadata.destination.ToString(), "1.1.1.1:53");
  EXPECT_EQ(seen[0].metadata.domain, kMagicAddress);
  EXPECT_TRUE(h.logger->Has("inbound UoT connect connection to 1.1.1.1:53"));
}

TEST(UoTRouterTest, ConnectRequestGoesOutWithTheFirstDatagram) {
  // Eight request bytes, a 2-byte length and four payload bytes, 14 in all.
  const std::string golden = B({1, 1, 1, 1, 1, 1, 0, 53, 0, 4}) + "ping";
  asio::io_context io;
  outbound::socks::testing::RunTask(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = adapter::MakePipe(co_await asio::this_coro::executor);
    auto pc = NewConn(a, Request{true, Destination(IPAddr::V4(1, 1, 1, 1), 53)}, true);
    EXPECT_TRUE((co_await pc->WriteTo(Bytes("ping"), Destination(IPAddr::V4(2, 2, 2, 2), 9))).ok());
    EXPECT_EQ(co_await ReadN(*b, golden.size()), golden);
    pc->Close();
  }());
}

TEST(UoTRouterTest, AddressedModes) {
  for (uint8_t version : {kLegacyVersion, kVersion}) {
    SCOPED_TRACE(int(version));
    Harness h(version);
    asio::io_context io;
    const Destination one(IPAddr::V4(8, 8, 8, 8), 53), two(std::string("time.test"), 123);
    RunUntilDone(io, [&]() -> asio::awaitable<void> {
      auto pc = co_await h.client.ListenPacket(Context(), one);
      EXPECT_TRUE(pc.ok());
      if (!pc.ok()) co_return;
      std::vector<uint8_t> buf(64);
      // Both addresses use the same connection, which works because each frame names its own.
      // Every reply is read before the next send, so one buffer is enough.
      for (const auto& to : {one, two}) {
        EXPECT_TRUE((co_await (*pc)->WriteTo(Bytes("q"), to)).ok());
        auto got = co_await (*pc)->ReadFrom(buf);
        EXPECT_TRUE(got.ok() && got->second == to && Text(buf, got->first) == "q");
      }
      (*pc)->Close();
    }());
    auto seen = h.echo->seen();
    ASSERT_EQ(seen.size(), 1u);
    if (version == kLegacyVersion) {
      // `one` was passed to ListenPacket, but version 1 does not send it, so the router reports
      // the unspecified address.
      EXPECT_EQ(seen[0].metadata.destination.ToString(), "0.0.0.0:0");
      EXPECT_EQ(seen[0].metadata.domain, kLegacyMagicAddress);
      EXPECT_TRUE(h.logger->Has("inbound legacy UoT connection"));
    } else {
      // The metadata keeps the request's destination even though the second datagram went to
      // `two`.
      EXPECT_EQ(seen[0].metadata.destination, one);
      EXPECT_EQ(seen[0].metadata.domain, kMagicAddress);
      EXPECT_TRUE(h.logger->Has("inbound UoT connection to 8.8.8.8:53"));
    }
  }
}

TEST(UoTRouterTest, FailuresAndPassThrough) {
  // Connect flag 1, then address type 9, which the SOCKS form does not know.
  const std::string bad_request = B({1, 9, 0, 0});
  const std::string two_packets = B({0, 5}) + "hello" + B({0, 2}) + "hi";
  asio::io_context io;
  auto echo = std::make_shared<EchoRouter>();
  // The null logger also exercises the router's checks before logging.
  Router router(echo, nullptr);
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto [a, b] = adapter::MakePipe(ex);
      (void)co_await a->Write(Bytes(bad_request));
      adapter::InboundContext metadata;
      metadata.destination = Destination(std::string(kMagicAddress), 0);
      auto st = co_await router.RouteConnection(Context(), b, metadata);
      EXPECT_EQ(st.error().message(), "read UoT request: unknown address type: 9");
    }
    {
      // Other destinations are plain connections.
      auto [a, b] = adapter::MakePipe(ex);
      adapter::InboundContext metadata;
      metadata.destination = Destination(std::string("web.test"), 80);
      (void)co_await a->Write(Bytes("x"));
      (void)co_await a->CloseWrite();
      // The byte and the end of the stream were written beforehand, because this coroutine is
      // suspended while the router runs and could not send them then.
      EXPECT_TRUE((co_await router.RouteConnection(Context(), b, metadata)).ok());
      EXPECT_EQ(co_await ReadN(*a, 1), "x");
    }
    {
      // A datagram longer than the buffer fails the read and is skipped whole.
      auto [a, b] = adapter::MakePipe(ex);
      // `b` acts as a server side whose request was already read, so the frames start at once and
      // carry no addresses.
      auto pc = NewConn(b, Request{true, Destination(IPAddr::V4(1, 2, 3, 4), 5)}, false);
      (void)co_await a->Write(Bytes(two_packets));
      // Three bytes are too few for "hello" but enough for "hi".
      std::vector<uint8_t> small(3);
      auto first = co_await pc->ReadFrom(small);
      EXPECT_FALSE(first.ok());
      if (!first.ok()) {
        EXPECT_EQ(first.error().message(), "UoT read: short buffer");
      }
      // The failed read consumed the 2-byte length and all 5 payload bytes, so this one starts at
      // the second frame's length.
      auto second = co_await pc->ReadFrom(small);
      EXPECT_TRUE(second.ok() && Text(small, second->first) == "hi");
      pc->Close();
    }
  }());
  // Only the web.test stream reached the echo router: the bad request failed before routing, and
  // the last case used no router.
  ASSERT_EQ(echo->seen().size(), 1u);
  EXPECT_FALSE(echo->seen()[0].packet);

  // Version 3 gets through the dial and is refused only afterwards, so the error comes from
  // ListenPacket and not from the constructor.
  Harness h(3);
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    auto pc = co_await h.client.ListenPacket(Context(), Destination(IPAddr::V4(1, 1, 1, 1), 1));
    EXPECT_FALSE(pc.ok());
    if (!pc.ok()) {
      EXPECT_EQ(pc.error().message(), "unknown protocol version: 3");
    }
  }());
}

}  // namespace
}  // namespace tarvex::common::uot
