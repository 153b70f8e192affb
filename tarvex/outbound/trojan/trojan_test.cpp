/*
 * Tests the trojan outbound without outside programs. The first test covers construction: reported
 * type and networks, the derived key, and the errors for bad networks, transports and multiplex
 * protocols. The second sends two downloads through a multiplexed session to an in-process trojan
 * service, which runs on its own thread and io_context. RelayRouter sits behind that service and
 * connects each unpacked stream to the data server.
 */
#include "tarvex/outbound/trojan/trojan.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarvex/adapter/handlers.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/bufio/copy.h"
#include "tarvex/common/mux/mux.h"
#include "tarvex/outbound/proxy/v2ray_test_support.h"
#include "tarvex/transport/trojan/service.h"

namespace tarvex::outbound::trojan {
namespace {

using namespace proxy::testing;  // NOLINT

TEST(TrojanOutbound, NetworksAndConstructionErrors) {
  option::TrojanOutboundOptions options;
  options.server.server = "127.0.0.1";
  options.server.server_port = 1;
  // Construction does not contact the server, so port 1 is good enough.
  auto outbound = NewTrojan(Context(), nullptr, nullptr, "t", options);
  ASSERT_TRUE(outbound.ok()) << outbound.error().message();
  EXPECT_EQ(outbound.value()->Type(), "trojan");
  // No network list was set, and the default allows both.
  EXPECT_EQ(outbound.value()->Network(), (std::vector<std::string>{"tcp", "udp"}));
  // The key of the empty password.
  EXPECT_EQ(outbound.value()->key(), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");

  asio::io_context io;
  // The name is refused before anything is dialed; otherwise the error would concern the
  // connection to port 1.
  auto dial =
      proxy::testing::RunTask(io, outbound.value()->DialContext(Context(), "ip", Destination()));
  ASSERT_FALSE(dial.ok());
  EXPECT_EQ(dial.error().message(), "unknown network: ip");

  EXPECT_TRUE(outbound.value()->Close().ok());

  options.transport.emplace();
  options.transport->type = "ws";
  // "ws" is accepted without TLS, whereas "quic" below needs a `tls` block and fails while the
  // outbound is being built.
  EXPECT_TRUE(NewTrojan(Context(), nullptr, nullptr, "t", options).ok());
  options.transport->type = "quic";
  auto failed = NewTrojan(Context(), nullptr, nullptr, "t", options);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "create client transport: quic: TLS required");
  // The transport is removed first because its error is reported before that of multiplex and
  // would hide the one expected here.
  options.transport.reset();
  options.multiplex.emplace();
  options.multiplex->enabled = true;
  options.multiplex->protocol = "bogus";
  failed = NewTrojan(Context(), nullptr, nullptr, "t", options);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "unknown protocol: bogus");
}

// Carries each routed connection to its destination over loopback TCP.
class RelayRouter final : public adapter::ConnectionRouter {
 public:
  asio::awaitable<Status> RouteConnection(Context ctx, adapter::StreamPtr conn,
                                          adapter::InboundContext metadata) override {
    // Counts before dialing, so a stream whose dial fails is included.
    routed++;
    auto remote =
        co_await adapter::DialTcp(co_await asio::this_coro::executor, metadata.destination);
    if (!remote.ok()) co_return remote.error();
    co_return co_await common::bufio::CopyConn(ctx, conn, remote.value());
  }
  asio::awaitable<Status> RoutePacketConnection(Context, adapter::PacketConnPtr conn,
                                                adapter::InboundContext) override {
    conn->Close();
    co_return Error::New("no datagrams");
  }
  // Atomic because the server thread increments it while the test's thread reads it.
  std::atomic<int> routed{0};
};

// Two downloads through one multiplexed session, served by our trojan service with the
// multiplex router behind it.
TEST(TrojanMultiplex, StreamsShareOneSession) {
  asio::io_context server_io;
  auto relay = std::make_shared<RelayRouter>();
  option::InboundMultiplexOptions inbound_mux;
  inbound_mux.enabled = true;
  // The multiplex router wraps the relay: it splits a session into streams, and the relay receives
  // each one separately.
  auto router = common::mux::NewRouterWithOptions(relay, nullptr, inbound_mux);
  ASSERT_TRUE(router.ok());
  // The handler is given a raw pointer, so `router` has to stay alive as long as the handler is in
  // use.
  auto handler = adapter::NewRouteContextHandler(router.value().get(), nullptr);
  auto service = std::make_shared<transport::trojan::Service<int>>(handler, nullptr);
  ASSERT_TRUE(service->UpdateUsers({0}, {"secret"}).ok());
  // Port 0 lets the system choose a free port, which the client options read back through
  // LocalAddr.
  auto listener = adapter::TcpListener::Listen(server_io.get_executor(),
                                               Destination(IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(listener.ok());
  // The coroutine uses the captures stored in this lambda object, so `accept` must remain in scope
  // while the server runs.
  auto accept = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto conn = co_await listener.value()->Accept();
      if (!conn.ok()) co_return;
      // Captures the service and connection by value, as the loop moves on to the next connection
      // while this one is served.
      auto serve = [service, conn = conn.value()]() -> asio::awaitable<void> {
        adapter::ConnectionMetadata metadata;
        (void)co_await service->NewConnection(Context(), conn, std::move(metadata));
      };
      // Passes the lambda itself rather than the result of calling it, so that co_spawn keeps the
      // captures alive until the coroutine ends.
      asio::co_spawn(server_io, std::move(serve), asio::detached);
    }
  };
  asio::co_spawn(server_io, accept(), asio::detached);
  // Keeps run() from returning when there is momentarily nothing to do.
  auto work = asio::make_work_guard(server_io);
  std::thread server_thread([&] { server_io.run(); });

  asio::io_context io;  // outlives the outbound, whose sessions use it
  option::TrojanOutboundOptions options;
  options.server.server = "127.0.0.1";
  options.server.server_port = listener.value()->LocalAddr().port;
  options.password = "secret";
  options.multiplex.emplace();
  options.multiplex->enabled = true;
  options.multiplex->protocol = "smux";
  // With a limit of one connection, the second download has to reuse the session of the first.
  options.multiplex->max_connections = 1;
  auto outbound = NewTrojan(Context(), nullptr, nullptr, "t", options);
  ASSERT_TRUE(outbound.ok()) << outbound.error().message();
  proxy::testing::DataServer data(1 << 20);
  // The session's reader keeps the context busy: the task closes the outbound at its end.
  auto both = [&]() -> asio::awaitable<std::vector<Result<std::string>>> {
    std::vector<Result<std::string>> digests;
    // The downloads run one after the other, so the session must also survive the end of its first
    // stream.
    for (int i = 0; i < 2; ++i) {
      digests.push_back(co_await proxy::testing::Download(
          *outbound.value(), Destination(IPAddr::V4(127, 0, 0, 1), data.port())));
    }
    // Checked before Close, while the session is still open.
    EXPECT_EQ(outbound.value()->multiplex_client()->NumSessions(), 1u);
    EXPECT_TRUE(outbound.value()->Close().ok());
    co_return digests;
  };
  auto digests = proxy::testing::RunTask(io, both());
  for (const auto& digest : digests) {
    ASSERT_TRUE(digest.ok()) << digest.error().message();
    EXPECT_EQ(digest.value(), data.digest());
  }
  // Two streams reached the relay although the client held one session, which shows that the
  // streams were multiplexed.
  EXPECT_EQ(relay->routed.load(), 2);

  listener.value()->Close();
  work.reset();
  // Makes run() return even if handlers are still pending, so the join below cannot wait for open
  // connections.
  server_io.stop();
  // Must happen before the thread object goes out of scope, because destroying a joinable
  // std::thread terminates the program.
  server_thread.join();
}

}  // namespace
}  // namespace tarvex::outbound::trojan
