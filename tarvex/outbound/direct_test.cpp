#include "tarvex/outbound/direct.h"

#include <sys/socket.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvex/adapter/own_listeners.h"
#include "tarvex/adapter/pipe.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/bufio/peers_test_support.h"
#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/outbound/internal/logger_test_support.h"

namespace tarvex::outbound {
namespace {

using common::bufio::testing::CountFds;
using common::bufio::testing::RawConnect;
using common::bufio::testing::RawListener;
using common::bufio::testing::RunTask;
using common::bufio::testing::Spawn;

const IPAddr kLoopback = IPAddr::V4(127, 0, 0, 1);

std::shared_ptr<Direct> MakeDirect(option::DirectOutboundOptions options,
                                   std::shared_ptr<log::ContextLogger> logger = nullptr) {
  auto direct = NewDirect(nullptr, std::move(logger), "direct", std::move(options));
  EXPECT_TRUE(direct.ok()) << direct.error().message();
  return *direct;
}

// A loopback server that answers "served:" and what it got once the client has half-closed.
class AnsweringServer {
 public:
  AnsweringServer() {
    thread_ = std::thread([this] {
      int fd = listener_.Accept();
      if (fd < 0) return;
      std::string got;
      char buf[256];
      for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      std::string reply = "served:" + got;
      send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(fd);
    });
  }
  ~AnsweringServer() {
    // Unblock an accept that never came.
    int fd = RawConnect(listener_.port());
    if (fd >= 0) close(fd);
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }

 private:
  RawListener listener_;
  std::thread thread_;
};

// The inbound side of a routed connection: a kernel connection accepted on our own listener,
// with a raw client on the other end.
struct InboundPair {
  adapter::StreamPtr server_side;
  int client_fd = -1;
  ~InboundPair() {
    if (client_fd >= 0) close(client_fd);
  }
};

InboundPair AcceptInbound(common::IoPool& pool, adapter::TcpListener& listener) {
  InboundPair pair;
  auto accepted = Spawn(pool, listener.Accept());
  pair.client_fd = RawConnect(listener.LocalAddr().port);
  auto conn = accepted.get();
  EXPECT_TRUE(conn.ok());
  pair.server_side = *conn;
  return pair;
}

std::string ClientExchange(int fd, std::string_view request) {
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class DirectTest : public ::testing::Test {
 protected:
  DirectTest() {
    auto listener = adapter::TcpListener::Listen(pool_.executor(), Destination(kLoopback, 0));
    EXPECT_TRUE(listener.ok());
    front_ = *listener;
  }
  ~DirectTest() override { front_->Close(); }

  common::IoPool pool_{4};
  std::shared_ptr<adapter::TcpListener> front_;
};

TEST_F(DirectTest, OverrideAddressAndPortReachTheOverridingServer) {
  AnsweringServer server;
  option::DirectOutboundOptions options;
  options.override_address = "127.0.0.1";
  options.override_port = server.port();
  auto logger = std::make_shared<testing::RecordingLogger>();
  auto direct = MakeDirect(options, logger);
  EXPECT_EQ(direct->override_option(), Direct::Override::kAddressAndPort);

  auto inbound = AcceptInbound(pool_, *front_);
  adapter::InboundContext metadata;
  metadata.destination = Destination("unused.test", 80);
  // Resolved addresses are not used with an address override.
  metadata.destination_addresses = {IPAddr::V4(192, 0, 2, 1), IPAddr::V4(192, 0, 2, 2)};
  auto relay = Spawn(pool_, direct->NewConnection(Context(), inbound.server_side, metadata));
  EXPECT_EQ(ClientExchange(inbound.client_fd, "GET /"), "served:GET /");
  EXPECT_TRUE(relay.get().ok());
  EXPECT_THAT(logger->Lines(), ::testing::ElementsAre("info outbound connection to 127.0.0.1:" +
                                                      std::to_string(server.port())));
}

struct OverrideCase {
  const char* name;
  std::string address;
  bool with_port;
  // The requested destination; its port is replaced by the server's when 0.
  Destination requested;
};

void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.name; }

class DirectOverrideTest : public DirectTest, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(DirectOverrideTest, DialsTheOverriddenDestination) {
  const auto& c = GetParam();
  RawListener listener;
  option::DirectOutboundOptions options;
  options.override_address = c.address;
  if (c.with_port) options.override_port = listener.port();
  auto direct = MakeDirect(options);
  Destination requested = c.requested;
  if (requested.port == 0) requested.port = listener.port();
  auto conn = RunTask(pool_, direct->DialContext(Context(), "tcp", requested));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ((*conn)->RemoteAddr(), Destination(kLoopback, listener.port()));
  close(listener.Accept());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectOverrideTest,
    ::testing::Values(
        // Address only: the requested port stays.
        OverrideCase{"AddressOnly", "127.0.0.1", false, Destination("somewhere.test", 0)},
        // Port only: the requested host stays.
        OverrideCase{"PortOnly", "", true, Destination(IPAddr::V4(127, 0, 0, 1), 1)},
        OverrideCase{"Both", "127.0.0.1", true, Destination("somewhere.test", 1)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DirectOptionsTest, OverrideHostsAndProxyProtocol) {
  option::DirectOutboundOptions options;
  options.override_address = "[2001:db8::1]";
  EXPECT_EQ(MakeDirect(options)->override_destination(), Destination(*ParseAddr("2001:db8::1"), 0));
  options.override_address = "192.0.2.1";
  options.override_port = 8443;
  EXPECT_EQ(MakeDirect(options)->override_destination(),
            Destination(IPAddr::V4(192, 0, 2, 1), 8443));
  options.override_address = "origin.test";
  EXPECT_EQ(MakeDirect(options)->override_destination(), Destination("origin.test", 8443));

  option::DirectOutboundOptions legacy;
  legacy.proxy_protocol = 1;
  auto refused = NewDirect(nullptr, nullptr, "d", legacy);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Proxy Protocol is deprecated and removed in Tarvex 1.6.0");
  // The dialer chain's own failures come first.
  legacy.dialer.tls_fragment.enabled = true;
  legacy.dialer.tcp_fast_open = true;
  EXPECT_THAT(NewDirect(nullptr, nullptr, "d", legacy).error().message(),
              ::testing::StartsWith("TLS Fragmentation is not compatible"));
  // A detour suppresses the dialer checks (with a router: without one there is no detour).
  legacy.dialer.detour = "proxy";
  legacy.proxy_protocol = 0;
  common::dialer::testing::FakeRouter router;
  auto with_detour = NewDirect(&router, nullptr, "d", legacy);
  ASSERT_TRUE(with_detour.ok());
  EXPECT_EQ((*with_detour)->Dependencies(), (std::vector<std::string>{"proxy"}));
}

// While the direct outbound's connection from local L to R is open, a routed connection
// accepted from L at R is the far end of that very connection come back: refused. A
// connection from L at any other address is someone else's: the kernel hands one local port
// to several sockets whose remote ends differ, so it is forwarded. A redirected connection
// counts by its original destination. After the close nothing is refused.
TEST_F(DirectTest, LoopDetectorRefusesOurOwnConnectionsComingBack) {
  auto r_listener = adapter::TcpListener::Listen(pool_.executor(), Destination(kLoopback, 0));
  ASSERT_TRUE(r_listener.ok());
  const Destination r_addr = (*r_listener)->LocalAddr();
  auto direct = MakeDirect({});
  auto r_accepted = Spawn(pool_, (*r_listener)->Accept());
  auto ours = RunTask(pool_, direct->DialContext(Context(), "tcp", r_addr));
  ASSERT_TRUE(ours.ok());
  const Destination l_addr = (*ours)->LocalAddr();
  auto r_side = r_accepted.get();
  ASSERT_TRUE(r_side.ok());
  EXPECT_EQ(direct->loop_detector().ConnCount(), 1u);
  EXPECT_EQ((*r_side)->LocalAddr(), r_addr);

  AnsweringServer target;
  adapter::InboundContext metadata;
  metadata.source = l_addr;
  metadata.destination = Destination(kLoopback, target.port());

  // Refused: accepted from L at R. 100 refusals leave no descriptor behind.
  int fds_before = CountFds();
  for (int i = 0; i < 100; ++i) {
    auto refused = RunTask(pool_, direct->NewConnection(Context(), *r_side, metadata));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "reject loopback connection to 127.0.0.1:" + std::to_string(target.port()));
  }
  EXPECT_EQ(CountFds(), fds_before);

  // A redirected connection from L whose original destination is R: refused too.
  adapter::InboundContext redirected = metadata;
  redirected.inbound_type = "redirect";
  redirected.destination = r_addr;
  auto at_front = AcceptInbound(pool_, *front_);
  EXPECT_FALSE(RunTask(pool_, direct->NewConnection(Context(), at_front.server_side, redirected))
                   .ok());

  // Forwarded: from L, but accepted at the front listener.
  auto inbound = AcceptInbound(pool_, *front_);
  auto forwarded = Spawn(pool_, direct->NewConnection(Context(), inbound.server_side, metadata));
  EXPECT_EQ(ClientExchange(inbound.client_fd, "hi"), "served:hi");
  EXPECT_TRUE(forwarded.get().ok());

  // After the close, the source is no longer ours.
  (*ours)->Close();
  EXPECT_EQ(direct->loop_detector().ConnCount(), 0u);
  EXPECT_FALSE(direct->loop_detector().CheckConn(l_addr, r_addr));
  (*r_side)->Close();
}

// Two of our connections from one local address and port to different remote ends are both
// recorded, and closing one keeps the other's record.
TEST_F(DirectTest, LoopDetectorKeepsConnectionsThatShareALocalPort) {
  auto detector = LoopBackDetector::Create();
  const Destination local(kLoopback, 40000);
  const Destination r1(kLoopback, 18080), r2(kLoopback, 18081);
  auto a = detector->NewConn(adapter::MakePipe(pool_.executor(), 1 << 10, local, r1).first);
  auto b = detector->NewConn(adapter::MakePipe(pool_.executor(), 1 << 10, local, r2).first);
  EXPECT_EQ(detector->ConnCount(), 2u);
  EXPECT_TRUE(detector->CheckConn(local, r1));
  EXPECT_TRUE(detector->CheckConn(local, r2));
  EXPECT_FALSE(detector->CheckConn(local, Destination(kLoopback, 12334)));
  EXPECT_FALSE(detector->CheckConn(Destination(kLoopback, 40001), r1));
  a->Close();
  EXPECT_FALSE(detector->CheckConn(local, r1));
  EXPECT_TRUE(detector->CheckConn(local, r2));
  b.reset();
  EXPECT_EQ(detector->ConnCount(), 0u);
}

// A routed stream never dials one of the engine's own listeners, whether it is named by its
// address, by a name that resolves to it, or reached through a listener on all addresses.
TEST_F(DirectTest, OwnListenersAreNeverDialed) {
  AnsweringServer own;
  AnsweringServer other;
  auto direct = MakeDirect({});
  {
    auto registration = adapter::RegisterOwnListener(Destination(kLoopback, own.port()));
    const std::string refusal =
        "reject connection to an own listener at 127.0.0.1:" + std::to_string(own.port());
    auto by_address =
        RunTask(pool_, direct->DialContext(Context(), "tcp", Destination(kLoopback, own.port())));
    ASSERT_FALSE(by_address.ok());
    EXPECT_EQ(by_address.error().message(), refusal);
    auto by_name =
        RunTask(pool_, direct->DialContext(Context(), "tcp", Destination("localhost", own.port())));
    ASSERT_FALSE(by_name.ok());
    EXPECT_EQ(by_name.error().message(), refusal);
    auto parallel = RunTask(pool_, direct->DialParallel(Context(), "tcp",
                                                        Destination("app.test", own.port()),
                                                        {kLoopback}));
    ASSERT_FALSE(parallel.ok());
    EXPECT_EQ(parallel.error().message(), refusal);
    // Other ports are dialed as ever.
    auto fine =
        RunTask(pool_, direct->DialContext(Context(), "tcp", Destination(kLoopback, other.port())));
    EXPECT_TRUE(fine.ok());
  }
  {
    auto any = adapter::RegisterOwnListener(Destination(IPAddr::V6({}), own.port()));
    EXPECT_FALSE(
        RunTask(pool_, direct->DialContext(Context(), "tcp", Destination(kLoopback, own.port())))
            .ok());
  }
  // Unregistered: dialed again.
  EXPECT_TRUE(
      RunTask(pool_, direct->DialContext(Context(), "tcp", Destination(kLoopback, own.port())))
          .ok());
}

// Resolved address lists go through the parallel dial, whose connections are recorded too.
TEST_F(DirectTest, ParallelDialsAreRecorded) {
  AnsweringServer server;
  auto direct = MakeDirect({});
  auto conn =
      RunTask(pool_, direct->DialParallel(Context(), "tcp", Destination("app.test", server.port()),
                                          {IPAddr::V4(127, 0, 0, 1)}));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(direct->loop_detector().ConnCount(), 1u);
  EXPECT_TRUE(direct->loop_detector().CheckConn((*conn)->LocalAddr(), (*conn)->RemoteAddr()));
  (*conn)->Close();
  EXPECT_EQ(direct->loop_detector().ConnCount(), 0u);
}

TEST_F(DirectTest, PacketLoopDetection) {
  auto direct = MakeDirect({});
  // Unbound sockets listen on the unspecified address: not on a local interface, not recorded.
  auto any = RunTask(pool_, direct->ListenPacket(Context(), Destination(kLoopback, 5353)));
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(direct->loop_detector().PacketConnCount(), 0u);

  option::DirectOutboundOptions bound;
  bound.dialer.inet4_bind_address = option::ListenAddress(kLoopback);
  auto local_direct = MakeDirect(bound);
  auto sock = RunTask(pool_, local_direct->ListenPacket(Context(), Destination(kLoopback, 5353)));
  ASSERT_TRUE(sock.ok());
  EXPECT_EQ(local_direct->loop_detector().PacketConnCount(), 1u);
  const Destination ours = (*sock)->LocalAddr();
  auto& detector = local_direct->loop_detector();
  EXPECT_TRUE(detector.CheckPacketConn(ours, Destination(kLoopback, 9999)));
  EXPECT_FALSE(detector.CheckPacketConn(ours, Destination(kLoopback, 5353)));
  // Public sources and sources that are not ours never count.
  EXPECT_FALSE(detector.CheckPacketConn(Destination(IPAddr::V4(8, 8, 8, 8), ours.port),
                                        Destination(kLoopback, 9999)));
  EXPECT_FALSE(detector.CheckPacketConn(Destination(IPAddr::V4(10, 9, 8, 7), ours.port),
                                        Destination(kLoopback, 9999)));
  EXPECT_FALSE(
      detector.CheckPacketConn(Destination("name.test", ours.port), Destination(kLoopback, 9999)));
  (*sock)->Close();
  EXPECT_FALSE(detector.CheckPacketConn(ours, Destination(kLoopback, 9999)));

  // Connected UDP sockets from DialContext on a loopback address are recorded by port.
  auto connected =
      RunTask(pool_, direct->DialContext(Context(), "udp", Destination(kLoopback, 5353)));
  ASSERT_TRUE(connected.ok());
  EXPECT_EQ(direct->loop_detector().PacketConnCount(), 1u);
  EXPECT_TRUE(direct->loop_detector().CheckPacketConn((*connected)->LocalAddr(),
                                                      Destination(kLoopback, 9999)));
  connected->reset();
  EXPECT_EQ(direct->loop_detector().PacketConnCount(), 0u);
}

TEST_F(DirectTest, ListenPacketOverrideShowsTheRequestedHost) {
  auto echo = *adapter::ListenUdp(pool_.executor(), Destination(kLoopback, 0));
  option::DirectOutboundOptions options;
  options.override_address = "127.0.0.1";
  auto direct = MakeDirect(options);
  const Destination requested("dns.test", echo->LocalAddr().port);
  auto conn = RunTask(pool_, direct->ListenPacket(Context(), requested));
  ASSERT_TRUE(conn.ok());
  std::string ping = "ping";
  ASSERT_TRUE(RunTask(pool_, (*conn)->WriteTo(
                                 std::span<const uint8_t>(
                                     reinterpret_cast<const uint8_t*>(ping.data()), ping.size()),
                                 requested))
                  .ok());
  std::vector<uint8_t> buf(16);
  auto got = RunTask(pool_, echo->ReadFrom(buf));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(
      RunTask(pool_, echo->WriteTo(std::span<const uint8_t>(buf.data(), got->first), got->second))
          .ok());
  auto reply = RunTask(pool_, (*conn)->ReadFrom(buf));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->second, requested);
}

}  // namespace
}  // namespace tarvex::outbound
