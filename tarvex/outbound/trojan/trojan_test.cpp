#include "tarvex/outbound/trojan/trojan.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarvex/adapter/handlers.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/bufio/copy.h"
#include "tarvex/common/mux/mux.h"
#include "tarvex/outbound/trojan/v2ray_test_support.h"
#include "tarvex/testing/process_test_support.h"
#include "tarvex/transport/trojan/service.h"

namespace tarvex::outbound {
namespace {

using namespace testing;  // NOLINT

TEST(TrojanOutbound, NetworksAndConstructionErrors) {
  option::TrojanOutboundOptions options;
  options.server.server = "127.0.0.1";
  options.server.server_port = 1;
  auto outbound = NewTrojan(Context(), nullptr, nullptr, "t", options);
  ASSERT_TRUE(outbound.ok()) << outbound.error().message();
  EXPECT_EQ(outbound.value()->Type(), "trojan");
  EXPECT_EQ(outbound.value()->Network(), (std::vector<std::string>{"tcp", "udp"}));
  // The key of the empty password.
  EXPECT_EQ(outbound.value()->key(), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");

  asio::io_context io;
  auto dial = RunTask(io, outbound.value()->DialContext(Context(), "ip", Destination()));
  ASSERT_FALSE(dial.ok());
  EXPECT_EQ(dial.error().message(), "unknown network: ip");

  EXPECT_TRUE(outbound.value()->Close().ok());

  options.transport.emplace();
  options.transport->type = "ws";
  EXPECT_TRUE(NewTrojan(Context(), nullptr, nullptr, "t", options).ok());
  options.transport->type = "quic";
  auto failed = NewTrojan(Context(), nullptr, nullptr, "t", options);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "create client transport: quic: TLS required");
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
    routed++;
    auto remote =
        co_await adapter::DialTcp(co_await asio::this_coro::executor, metadata.destination);
    if (!remote.ok()) co_return remote.error();
    co_return co_await bufio::CopyConn(ctx, conn, remote.value());
  }
  asio::awaitable<Status> RoutePacketConnection(Context, adapter::PacketConnPtr conn,
                                                adapter::InboundContext) override {
    conn->Close();
    co_return Error::New("no datagrams");
  }
  std::atomic<int> routed{0};
};

// Two downloads through one multiplexed session, served by our trojan service with the
// multiplex router behind it.
TEST(TrojanMultiplex, StreamsShareOneSession) {
  asio::io_context server_io;
  auto relay = std::make_shared<RelayRouter>();
  option::InboundMultiplexOptions inbound_mux;
  inbound_mux.enabled = true;
  auto router = mux::NewRouterWithOptions(relay, nullptr, inbound_mux);
  ASSERT_TRUE(router.ok());
  auto handler = adapter::NewRouteContextHandler(router.value().get(), nullptr);
  auto service = std::make_shared<trojan::Service<int>>(handler, nullptr);
  ASSERT_TRUE(service->UpdateUsers({0}, {"secret"}).ok());
  auto listener = adapter::TcpListener::Listen(server_io.get_executor(),
                                               Destination(IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(listener.ok());
  auto accept = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto conn = co_await listener.value()->Accept();
      if (!conn.ok()) co_return;
      auto serve = [service, conn = conn.value()]() -> asio::awaitable<void> {
        adapter::ConnectionMetadata metadata;
        (void)co_await service->NewConnection(Context(), conn, std::move(metadata));
      };
      asio::co_spawn(server_io, std::move(serve), asio::detached);
    }
  };
  asio::co_spawn(server_io, accept(), asio::detached);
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
  options.multiplex->max_connections = 1;
  auto outbound = NewTrojan(Context(), nullptr, nullptr, "t", options);
  ASSERT_TRUE(outbound.ok()) << outbound.error().message();
  DataServer data(1 << 20);
  // The session's reader keeps the context busy: the task closes the outbound at its end.
  auto both = [&]() -> asio::awaitable<std::vector<Result<std::string>>> {
    std::vector<Result<std::string>> digests;
    for (int i = 0; i < 2; ++i) {
      digests.push_back(
          co_await Download(*outbound.value(), Destination(IPAddr::V4(127, 0, 0, 1), data.port())));
    }
    EXPECT_EQ(outbound.value()->multiplex_client()->NumSessions(), 1u);
    EXPECT_TRUE(outbound.value()->Close().ok());
    co_return digests;
  };
  auto digests = RunTask(io, both());
  for (const auto& digest : digests) {
    ASSERT_TRUE(digest.ok()) << digest.error().message();
    EXPECT_EQ(digest.value(), data.digest());
  }
  EXPECT_EQ(relay->routed.load(), 2);

  listener.value()->Close();
  work.reset();
  server_io.stop();
  server_thread.join();
}

class TrojanV2Ray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!V2RayServer::Available())
      GTEST_FAIL() << "v2ray is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(pki_.ok());
    port_ = FreePort();
    server_ = std::make_unique<V2RayServer>(
        "{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(port_) +
        ",\"protocol\":\"trojan\",\"settings\":{\"clients\":[{\"password\":\"secret\"}]},"
        "\"streamSettings\":{\"network\":\"tcp\",\"security\":\"tls\",\"tlsSettings\":{"
        "\"certificates\":[{\"certificateFile\":\"" +
        pki_.cert_path() + "\",\"keyFile\":\"" + pki_.key_path() + "\"}]}}}");
    ASSERT_TRUE(WaitForPort(port_)) << server_->Output();
  }

  std::shared_ptr<Trojan> Make(const std::string& password) {
    option::TrojanOutboundOptions options;
    options.server.server = "127.0.0.1";
    options.server.server_port = port_;
    options.password = password;
    options.tls = pki_.ClientOptions();
    auto outbound = NewTrojan(Context(), nullptr, nullptr, "t", options);
    EXPECT_TRUE(outbound.ok()) << outbound.error().message();
    return outbound.ok() ? outbound.value() : nullptr;
  }

  TestPKI pki_;
  uint16_t port_ = 0;
  std::unique_ptr<V2RayServer> server_;
};

TEST_F(TrojanV2Ray, DownloadMatchesAndWrongPasswordFails) {
  DataServer data(3 << 20);
  asio::io_context io;
  Destination target(IPAddr::FromBytes(std::array<uint8_t, 4>{127, 0, 0, 1}.data(), 4),
                     data.port());

  auto good = Make("secret");
  ASSERT_TRUE(good);
  auto digest = RunTask(io, Download(*good, target));
  ASSERT_TRUE(digest.ok()) << digest.error().message() << "\n" << server_->Output();
  EXPECT_EQ(digest.value(), data.digest());

  // A domain destination travels as a name.
  auto by_name = RunTask(io, Download(*good, Destination("localhost", data.port())));
  ASSERT_TRUE(by_name.ok()) << by_name.error().message();
  EXPECT_EQ(by_name.value(), data.digest());

  auto bad = Make("wrong");
  ASSERT_TRUE(bad);
  auto refused = RunTask(io, Download(*bad, target, std::chrono::seconds(3)));
  EXPECT_FALSE(refused.ok() && refused.value() == data.digest());
}

TEST_F(TrojanV2Ray, DatagramsEcho) {
  UdpEcho echo;
  asio::io_context io;
  auto outbound = Make("secret");
  ASSERT_TRUE(outbound);
  uint8_t v4[4] = {127, 0, 0, 1};
  auto replies =
      RunTask(io, EchoThrough(*outbound, Destination(IPAddr::FromBytes(v4, 4), echo.port())));
  ASSERT_TRUE(replies.ok()) << replies.error().message() << "\n" << server_->Output();
  EXPECT_EQ(replies.value(), "one;two;three;");
}

// The trojan program as the server.
TEST(TrojanProgramServer, DownloadMatches) {
  ASSERT_TRUE(tarvex::testing::Shell("command -v trojan >/dev/null 2>&1"))
      << "the trojan program is missing: run scripts/install-deps.sh";
  TestPKI pki;
  ASSERT_TRUE(pki.ok());
  TempDir dir;
  uint16_t port = FreePort();
  WriteText(dir.File("server.json"),
            "{\"run_type\":\"server\",\"local_addr\":\"127.0.0.1\",\"local_port\":" +
                std::to_string(port) +
                ",\"remote_addr\":\"127.0.0.1\",\"remote_port\":" + std::to_string(FreePort()) +
                ",\"password\":[\"secret\"],\"log_level\":1,\"ssl\":{\"cert\":\"" +
                pki.cert_path() + "\",\"key\":\"" + pki.key_path() +
                "\",\"alpn\":[\"http/1.1\"],\"session_ticket\":false},"
                "\"tcp\":{\"no_delay\":true,\"reuse_port\":false,\"fast_open\":false}}");
  Process server({"trojan", "-c", dir.File("server.json")}, dir.File("trojan.log"));
  ASSERT_TRUE(WaitForPort(port)) << server.Output();

  option::TrojanOutboundOptions options;
  options.server.server = "127.0.0.1";
  options.server.server_port = port;
  options.password = "secret";
  options.tls = pki.ClientOptions();
  auto outbound = NewTrojan(Context(), nullptr, nullptr, "t", options);
  ASSERT_TRUE(outbound.ok()) << outbound.error().message();
  DataServer data(3 << 20);
  asio::io_context io;
  auto digest =
      RunTask(io, Download(*outbound.value(), Destination(IPAddr::V4(127, 0, 0, 1), data.port())));
  ASSERT_TRUE(digest.ok()) << digest.error().message() << "\n" << server.Output();
  EXPECT_EQ(digest.value(), data.digest());
}

}  // namespace
}  // namespace tarvex::outbound
